# cpp-httplib for the test servers and the developer tools (never in a shipped program).
# Debian's package splits it into a header and a Linux library; the Windows build uses the
# header-only form from Debian's source package, which ./dev puts into the staging prefix.
if(TARGET tarvik_httplib)
  return()
endif()
add_library(tarvik_httplib INTERFACE)
if(WIN32)
  find_path(TARVIK_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  target_include_directories(tarvik_httplib SYSTEM INTERFACE ${TARVIK_HTTPLIB_INCLUDE_DIR})
  target_link_libraries(tarvik_httplib INTERFACE ws2_32 crypt32)
  # Windows 10 APIs (the header asks for at least Windows 8).
  target_compile_definitions(tarvik_httplib INTERFACE _WIN32_WINNT=0x0A00)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(tarvik_httplib INTERFACE PkgConfig::HTTPLIB)
endif()
