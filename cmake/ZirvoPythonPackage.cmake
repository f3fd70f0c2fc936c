# The Python package (python/: pure Python over libzirvo.so.1 through ctypes)
# as install component "python" (Debian package python3-zirvo): installed by
# pip, offline and without its build dependencies, into Debian's directory
# for Python 3 modules, with the metadata that announces its python-can
# interface. Needs python3-pip, python3-setuptools and python3-wheel.
set(ZIRVO_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python package goes (relative to the prefix)")
# Debian's interpreter (with pip, setuptools and wheel), whatever else is on the path.
set(ZIRVO_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Interpreter with pip, setuptools and wheel that installs the Python package")

set(staging ${PROJECT_BINARY_DIR}/python-install)
install(CODE "
  file(REMOVE_RECURSE \"${staging}\")
  file(COPY \"${PROJECT_SOURCE_DIR}/python/\" DESTINATION \"${staging}/source\"
       PATTERN tests EXCLUDE PATTERN build EXCLUDE PATTERN \"*.egg-info\" EXCLUDE PATTERN __pycache__ EXCLUDE)
  set(ENV{PIP_ROOT_USER_ACTION} ignore)
  execute_process(COMMAND \"${ZIRVO_PYTHON}\" -m pip install --no-build-isolation --no-deps --no-index
                          --no-compile --disable-pip-version-check --quiet
                          --target \"${staging}/site\" \"${staging}/source\"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"pip could not install the Python package\")
  endif()
" COMPONENT python)
install(DIRECTORY ${staging}/site/ DESTINATION ${ZIRVO_PYTHON_DIR} COMPONENT python
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "direct_url.json" EXCLUDE
        PATTERN "RECORD" EXCLUDE PATTERN "INSTALLER" EXCLUDE PATTERN "REQUESTED" EXCLUDE)
set(ZIRVO_PYTHON_PACKAGE_COMPONENT ON)
