# CMake generated Testfile for 
# Source directory: /work/main/client
# Build directory: /work/main/build/client
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("settings")
subdirs("workdirs")
subdirs("hubclient")
subdirs("hubstatus")
subdirs("secretstore")
subdirs("account")
subdirs("transfer")
subdirs("games")
