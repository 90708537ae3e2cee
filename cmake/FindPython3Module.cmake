# Locates the Python 3 to build the module for, in CMake's usual way
# (FindPython3 with Interpreter and Development.Module). -DPython3_EXECUTABLE
# picks the interpreter; by default it is the system's /usr/bin/python3
# rather than whatever python3 comes first on PATH (pyenv's shims, a venv).
# Sets Python3_FOUND, Python3_EXECUTABLE, Python3_INCLUDE_DIRS, and
# BRIMSEL_PY3_SUFFIX (the interpreter's extension suffix, for example
# ".cpython-311-x86_64-linux-gnu.so") and BRIMSEL_PY3_MODULE_DIR (build/py3).
# When none is found, BRIMSEL_PYTHON3_NOT_FOUND_REASON says why.

if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python 3 interpreter to build the module for")
endif()
# Development.Embed (libpython3) only serves the embedding test suite.
find_package(Python3 COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed)

set(BRIMSEL_PY3_MODULE_DIR ${CMAKE_BINARY_DIR}/py3)
if(Python3_FOUND)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
    OUTPUT_VARIABLE BRIMSEL_PY3_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _py3_rc)
  if(NOT _py3_rc EQUAL 0 OR NOT BRIMSEL_PY3_SUFFIX MATCHES "^\\..*\\.so$")
    if(Python3_SOABI)
      set(BRIMSEL_PY3_SUFFIX ".${Python3_SOABI}.so")
    else()
      set(BRIMSEL_PY3_SUFFIX ".so")
    endif()
  endif()
elseif(Python3_Interpreter_FOUND)
  string(CONCAT BRIMSEL_PYTHON3_NOT_FOUND_REASON
    "${Python3_EXECUTABLE} has no development headers (on Debian: apt-get install python3-dev, "
    "which scripts/setup.sh does), or pick another interpreter with -DPython3_EXECUTABLE=/path/to/python3.")
else()
  string(CONCAT BRIMSEL_PYTHON3_NOT_FOUND_REASON
    "no Python 3 interpreter was found; install python3 and python3-dev, or name one with "
    "-DPython3_EXECUTABLE=/path/to/python3.")
endif()
