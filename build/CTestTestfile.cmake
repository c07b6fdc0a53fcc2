# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("pkg")
subdirs("platform")
subdirs("client")
subdirs("devhub")
subdirs("app")
subdirs("tests")
subdirs("bench")
