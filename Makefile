# The two commands of the README, and a few shortcuts for developers.
.PHONY: check demo build bench deb

# The build's own makes run below this one: without this, each of them
# prints its "Entering directory" lines.
MAKEFLAGS += --no-print-directory

check:
	bash scripts/check.sh

# Options: make demo PORT=8080 SITES=300000 CATEGORIES=300 WORKERS=4 HOME_DIR=demo-home
demo:
	bash scripts/demo.sh

build:
	bash scripts/setup.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$$(nproc)

# rating-catalogue_<version>_amd64.deb in build/deb/, from the build tree
# (built first where it is not yet): Debian's dpkg-buildpackage and
# debhelper, debian/.
deb:
	bash scripts/setup.sh
	bash scripts/deb.sh build
