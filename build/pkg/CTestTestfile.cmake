# CMake generated Testfile for 
# Source directory: /work/main/pkg
# Build directory: /work/main/build/pkg
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("base")
subdirs("jsonx")
subdirs("apitypes")
subdirs("manifest")
subdirs("cas")
subdirs("pack")
subdirs("diskspace")
