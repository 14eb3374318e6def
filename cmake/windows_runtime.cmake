# Windows: the DLLs a program loads (Qt, its plugins, libcurl, the mingw runtime that the Qt
# DLLs import) beside the build's executables, laid out as in the release, so that the
# programs and tests run from build/bin as they run from an unpacked ZIP.
if(NOT WIN32 OR MSVC)
  return()
endif()

# The prefix that holds Qt's and curl's DLLs: the first staging prefix with a Qt6Core.dll.
set(TARVIK_WINDOWS_RUNTIME_PREFIX "")
foreach(prefix IN LISTS MINGW_STAGING_PREFIX)
  if(EXISTS "${prefix}/bin/Qt6Core.dll")
    set(TARVIK_WINDOWS_RUNTIME_PREFIX "${prefix}")
    break()
  endif()
endforeach()
if(NOT TARVIK_WINDOWS_RUNTIME_PREFIX)
  message(FATAL_ERROR "No Qt6Core.dll in MINGW_STAGING_PREFIX (${MINGW_STAGING_PREFIX})")
endif()

set(TARVIK_WINDOWS_DLLS
  Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libcurl.dll
  libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(TARVIK_WINDOWS_TEST_DLLS Qt6Test.dll)
set(TARVIK_WINDOWS_PLUGINS platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll)

foreach(dll IN LISTS TARVIK_WINDOWS_DLLS TARVIK_WINDOWS_TEST_DLLS)
  file(COPY "${TARVIK_WINDOWS_RUNTIME_PREFIX}/bin/${dll}" DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endforeach()
foreach(plugin IN LISTS TARVIK_WINDOWS_PLUGINS)
  get_filename_component(folder "${plugin}" DIRECTORY)
  file(COPY "${TARVIK_WINDOWS_RUNTIME_PREFIX}/plugins/${plugin}" DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${folder}")
endforeach()
