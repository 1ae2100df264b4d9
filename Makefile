# The two commands of the README, and a few shortcuts for developers.
.PHONY: check demo build bench

check:
	bash scripts/check.sh

# Options: make demo PORT=8080 SITES=300000 CATEGORIES=300 WORKERS=4 HOME_DIR=demo-home
demo:
	bash scripts/demo.sh

build:
	bash scripts/setup.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$$(nproc)
