# The two commands of the README, and a few shortcuts for developers.
.PHONY: check demo build bench

check:
	bash scripts/check.sh

build:
	bash scripts/setup.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$$(nproc)
