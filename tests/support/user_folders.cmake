# Makes the folders of the tests' own user afresh: cmake -DROOT=<dir> -P user_folders.cmake
file(REMOVE_RECURSE "${ROOT}")
foreach(dir home config data cache runtime)
  file(MAKE_DIRECTORY "${ROOT}/${dir}")
endforeach()
# A runtime folder is the user's alone.
file(CHMOD "${ROOT}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
