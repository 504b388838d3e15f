# Every outside library the program links, gathered into one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Personal data in texts that leave the computer: PCRE2, whose \b, \d and \s have Unicode meanings.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# PDF text: called by the PDF module only; the program is linked with --as-needed, so it does not
# load Poppler although the library stays among these.
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The desktop tools: XCB for the screen and its windows, libxdo (XTEST) for input, Xlib for key names
# (linked into the desktop module only).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb x11)
find_library(XDO_LIBRARY xdo REQUIRED)
# The desktop window: GTK 3 and WebKit2GTK 4.1 (linked into the program only).
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_package(ZLIB REQUIRED)
# Lesson books imported from CSV files: libcsv, an RFC 4180 reader.
find_path(CSV_INCLUDE_DIR csv.h REQUIRED)
find_library(CSV_LIBRARY csv REQUIRED)
# Local-network discovery: the client of the system's mDNS responder.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
# E-mail messages: parsing and building MIME (linked into the MIME module only).
pkg_check_modules(GMIME REQUIRED gmime-3.0)
if(CORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BENCH OR CORVANE_TESTS)
  find_package(benchmark REQUIRED)
endif()

add_library(corvane_deps INTERFACE)
target_link_libraries(corvane_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json SQLite::SQLite3 CURL::libcurl
  OpenSSL::Crypto fmt::fmt spdlog::spdlog date::date-tz ICU::uc ICU::i18n Boost::headers
  PkgConfig::TOMLPP PkgConfig::SODIUM PkgConfig::RE2 PkgConfig::PCRE2 PkgConfig::POPPLER PkgConfig::LIBZIP
  PkgConfig::ARCHIVE PkgConfig::STB PkgConfig::WEBP PkgConfig::TURBOJPEG ZLIB::ZLIB
  PkgConfig::AVAHI_CLIENT ${CSV_LIBRARY})
target_include_directories(corvane_deps INTERFACE ${CSV_INCLUDE_DIR})
target_compile_definitions(corvane_deps INTERFACE
  SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED TOML_HEADER_ONLY=0)
