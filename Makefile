# Two entry points for people: `make run` and `make test` (see README.md).
JOBS ?= $(shell nproc)

.PHONY: run build test format-check bench fuzz clean install uninstall deb package-check

# Each target installs (as root) what it needs and no more: scripts/deps.sh TARGET.
build:
	@sh scripts/deps.sh build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLINVAR_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/linvar

# The project's own sources, as .clang-format has them; a difference fails the test run.
FORMAT_FILES = $(shell find app engine platform ui finders tests bench -name '*.cpp' -o -name '*.h')
format-check:
	@sh scripts/deps.sh format
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: ok"

# The suite, then each fuzz target for TEST_FUZZ_SECONDS from the corpus it keeps, so that a
# change that breaks their build or their parsers shows here too.
TEST_FUZZ_SECONDS ?= 5
test:
	@sh scripts/deps.sh test
	$(MAKE) --no-print-directory format-check
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DLINVAR_SANITIZE=ON -DLINVAR_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure --timeout 300
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	$(MAKE) --no-print-directory package-check

bench: build
	@sh scripts/deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLINVAR_TESTS=OFF -DLINVAR_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target linvar_bench
	./build-bench/bench/linvar_bench --linvar ./build/linvar

# Runs each fuzz target for FUZZ_SECONDS (clang), growing the corpus it keeps in build-fuzz;
# `make test` runs them briefly.
FUZZ_SECONDS ?= 60
fuzz:
	@sh scripts/deps.sh fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	    -DLINVAR_FUZZ=ON -DLINVAR_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_settingsfile fuzz_nvt fuzz_finderreplies
	mkdir -p build-fuzz/corpus/settingsfile build-fuzz/corpus/nvt build-fuzz/corpus/finderreplies
	./build-fuzz/tests/fuzz/fuzz_settingsfile -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/settingsfile
	./build-fuzz/tests/fuzz/fuzz_nvt -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/nvt
	./build-fuzz/tests/fuzz/fuzz_finderreplies -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/finderreplies

# The Debian package build-deb/linvar_VERSION_ARCH.deb (CPack; cmake/packaging.cmake), in a
# tree of its own: CPack's staging install rewrites the tree's install_manifest.txt, which
# `make uninstall` reads from build/. Compiled with the flags Debian's own packages get
# (dpkg-buildflags: hardening with bindnow; no -g, as the package has no debug symbols), and
# made under umask 022 as dpkg-buildpackage does. Reproducible: two clones at two paths give
# the same bytes. The time of every file, archive member and resource (rcc) is the newest
# changelog entry's (SOURCE_DATE_EPOCH, as dpkg-buildpackage sets it); the compiler's
# -ffile-prefix-map (dpkg-buildflags) keeps the source's path out of the program.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get
DEB_EPOCH = SOURCE_DATE_EPOCH=$$(dpkg-parsechangelog -l "$(CURDIR)/dist/changelog" -STimestamp)
deb:
	@sh scripts/deps.sh deb
	$(DEB_EPOCH) cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DLINVAR_TESTS=OFF \
	    -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	$(DEB_EPOCH) cmake --build build-deb -j $(JOBS)
	rm -f build-deb/linvar_*.deb
	cd build-deb && umask 022 && $(DEB_EPOCH) cpack

# What can be checked of the package without installing it: its files, fields and Depends,
# lintian, and the menu entry, metainfo, unit and manual page as they are in it.
package-check: deb
	@sh scripts/deps.sh package-check
	sh tests/package_test.sh build-deb

# Installs the program, its menu entry and icon under PREFIX; DESTDIR stages it elsewhere.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# Removes what the last `make install` put in place (build/install_manifest.txt); give the
# same DESTDIR as to the install.
uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=build/install_manifest.txt -P dist/uninstall.cmake

clean:
	rm -rf build build-test build-bench build-fuzz build-deb
