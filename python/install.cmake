# Installs the package from a copy of the source (so that the build leaves
# nothing in the source tree) into TARGET with PYTHON's pip, offline.
#   cmake -DPYTHON=... -DSOURCE=... -DSTAGING=... -DTARGET=... -P install.cmake
execute_process(COMMAND ${PYTHON} -c "import can, pytest, setuptools"
                RESULT_VARIABLE missing ERROR_VARIABLE why)
if(NOT missing)
  execute_process(COMMAND ${PYTHON} -m pip --version OUTPUT_QUIET RESULT_VARIABLE missing ERROR_VARIABLE why)
endif()
if(missing)
  message(FATAL_ERROR "${PYTHON} lacks python-can, pytest, pip or setuptools (the Debian packages "
                      "python3-can python3-pytest python3-pip python3-setuptools; scripts/setup-common.sh "
                      "installs them): ${why}")
endif()
file(REMOVE_RECURSE ${STAGING} ${TARGET})
file(COPY ${SOURCE}/ DESTINATION ${STAGING}
     PATTERN tests EXCLUDE PATTERN build EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN __pycache__ EXCLUDE)
set(ENV{PIP_ROOT_USER_ACTION} ignore)
execute_process(COMMAND ${PYTHON} -m pip install --no-build-isolation --no-deps --no-index
                        --disable-pip-version-check --target ${TARGET} ${STAGING}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pip could not install the package from ${STAGING}")
endif()
