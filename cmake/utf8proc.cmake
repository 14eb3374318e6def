# utf8proc as the target utf8proc::utf8proc: its own CMake package where one is installed (vcpkg,
# the staged cross build), else pkg-config, else a plain header and library search.
if(TARGET utf8proc::utf8proc)
  return()
endif()

# Global, as the static libraries that link it are linked into programs in other folders.
find_package(utf8proc CONFIG QUIET)
if(NOT utf8proc_FOUND)
  find_package(unofficial-utf8proc CONFIG QUIET)  # older vcpkg ports: the bare target utf8proc
endif()
foreach(name utf8proc::utf8proc utf8proc)  # some packages export the bare name
  if(TARGET ${name})
    set_property(TARGET ${name} PROPERTY IMPORTED_GLOBAL TRUE)
    if(NOT name STREQUAL "utf8proc::utf8proc")
      add_library(utf8proc::utf8proc ALIAS ${name})
    endif()
    return()
  endif()
endforeach()

if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(UTF8PROC QUIET IMPORTED_TARGET GLOBAL libutf8proc)
    if(UTF8PROC_FOUND)
      add_library(utf8proc::utf8proc ALIAS PkgConfig::UTF8PROC)
      return()
    endif()
  endif()
endif()

find_path(UTF8PROC_INCLUDE_DIR utf8proc.h)
find_library(UTF8PROC_LIBRARY NAMES utf8proc utf8proc_static)
if(NOT UTF8PROC_INCLUDE_DIR OR NOT UTF8PROC_LIBRARY)
  message(FATAL_ERROR "utf8proc not found (Debian: libutf8proc-dev; vcpkg: utf8proc)")
endif()
add_library(utf8proc::utf8proc UNKNOWN IMPORTED GLOBAL)
set_target_properties(utf8proc::utf8proc PROPERTIES
  IMPORTED_LOCATION "${UTF8PROC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${UTF8PROC_INCLUDE_DIR}")
# On Windows a static archive (not a DLL's import library) must be declared to the header.
if(WIN32 AND UTF8PROC_LIBRARY MATCHES "(\\.a|_static\\.lib)$" AND NOT UTF8PROC_LIBRARY MATCHES "\\.dll\\.a$")
  set_property(TARGET utf8proc::utf8proc PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
endif()
