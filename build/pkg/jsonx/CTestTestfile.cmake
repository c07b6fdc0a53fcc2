# CMake generated Testfile for 
# Source directory: /work/main/pkg/jsonx
# Build directory: /work/main/build/pkg/jsonx
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/pkg/jsonx/jsonx_test[1]_include.cmake")
