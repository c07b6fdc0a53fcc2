# CMake generated Testfile for 
# Source directory: /work/main/pkg/base
# Build directory: /work/main/build/pkg/base
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
