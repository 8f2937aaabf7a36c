# Runs at install time (and so when a package is built): writes version.json
# with the package version and the build date. SOURCE_DATE_EPOCH, when set,
# fixes the date for reproducible packages.
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/relaisd")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/version.json"
     "{\"version\": \"${RELAISD_PACKAGE_VERSION}\", \"build_date\": \"${build_date}\"}\n")
message(STATUS "Written: ${dir}/version.json (${RELAISD_PACKAGE_VERSION}, ${build_date})")
