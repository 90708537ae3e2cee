# Locates a Python 2.7 with headers and a shared libpython.
# Sets PYTHON27_FOUND, and when found PYTHON27_ROOT, PYTHON27_INCLUDE_DIR,
# PYTHON27_LIBRARY, PYTHON27_EXECUTABLE. PYTHON27_NOT_FOUND_REASON says why not.

set(PYTHON27_ROOT "" CACHE PATH "Prefix of the Python 2.7 install to build against (the directory holding include/python2.7)")

set(_py27_candidates "")
if(PYTHON27_ROOT)
  list(APPEND _py27_candidates "${PYTHON27_ROOT}")
elseif(DEFINED ENV{PYTHON27_ROOT} AND NOT "$ENV{PYTHON27_ROOT}" STREQUAL "")
  list(APPEND _py27_candidates "$ENV{PYTHON27_ROOT}")
else()
  set(_pyenv_roots "")
  if(DEFINED ENV{PYENV_ROOT})
    list(APPEND _pyenv_roots "$ENV{PYENV_ROOT}")
  endif()
  find_program(_pyenv_exe pyenv)
  if(_pyenv_exe)
    execute_process(COMMAND ${_pyenv_exe} root OUTPUT_VARIABLE _pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_pyenv_root)
      list(APPEND _pyenv_roots "${_pyenv_root}")
    endif()
  endif()
  if(DEFINED ENV{HOME})
    list(APPEND _pyenv_roots "$ENV{HOME}/.pyenv")
  endif()
  list(APPEND _pyenv_roots "/root/.pyenv")
  foreach(_root IN LISTS _pyenv_roots)
    file(GLOB _versions LIST_DIRECTORIES true "${_root}/versions/2.7*")
    list(SORT _versions ORDER DESCENDING)
    list(APPEND _py27_candidates ${_versions})
  endforeach()
  find_program(_py27_config python2.7-config)
  if(_py27_config)
    execute_process(COMMAND ${_py27_config} --prefix OUTPUT_VARIABLE _cfg_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_cfg_prefix)
      list(APPEND _py27_candidates "${_cfg_prefix}")
    endif()
  endif()
  list(APPEND _py27_candidates "/usr/local" "/usr")
endif()

set(_py27_found "")
foreach(_prefix IN LISTS _py27_candidates)
  if(EXISTS "${_prefix}/include/python2.7/Python.h")
    set(_py27_found "${_prefix}")
    break()
  endif()
endforeach()

set(PYTHON27_FOUND FALSE)
if(NOT _py27_found)
  string(CONCAT PYTHON27_NOT_FOUND_REASON
    "no Python 2.7 with headers was found (looked in: ${_py27_candidates}).\n"
    "Install one (pyenv install 2.7.18 works) or point the build at an existing one with\n"
    "  cmake -DPYTHON27_ROOT=/path/to/prefix ...   or   export PYTHON27_ROOT=/path/to/prefix\n"
    "where the prefix holds include/python2.7/Python.h, lib/libpython2.7.so and bin/python2.7.")
  return()
endif()

set(PYTHON27_ROOT "${_py27_found}" CACHE PATH "Prefix of the Python 2.7 install to build against (the directory holding include/python2.7)" FORCE)
set(PYTHON27_INCLUDE_DIR "${_py27_found}/include/python2.7")
find_library(PYTHON27_LIBRARY NAMES python2.7
             PATHS "${_py27_found}/lib" "${_py27_found}/lib/x86_64-linux-gnu"
             NO_DEFAULT_PATH)
if(NOT PYTHON27_LIBRARY)
  find_library(PYTHON27_LIBRARY NAMES python2.7)
endif()
find_program(PYTHON27_EXECUTABLE NAMES python2.7 python2
             PATHS "${_py27_found}/bin" NO_DEFAULT_PATH)
if(NOT PYTHON27_LIBRARY OR NOT PYTHON27_EXECUTABLE)
  string(CONCAT PYTHON27_NOT_FOUND_REASON
    "Python 2.7 at ${_py27_found} lacks libpython2.7 or the python2.7 executable.\n"
    "Point the build at a complete install with -DPYTHON27_ROOT=/path/to/prefix.")
  return()
endif()
set(PYTHON27_FOUND TRUE)
