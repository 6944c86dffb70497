# ZELTA_REPRODUCIBLE: the same sources give the same bytes wherever the tree
# and the build directory are, so that anyone can rebuild a release from its
# commit and compare it with the published SHA256SUMS (scripts/release.sh turns
# this on). The sources use no __DATE__ or __TIME__ and name no build path in
# the programs; what stays to be made so here:
#   - paths in the objects (debugging information, assertion texts): the
#     source and build directories become "." and "build", the build
#     directory's map given last since GCC takes the last one that matches
#     and the build directory is usually inside the tree;
#   - the static libraries: ar without time stamps, owners or modes (D),
#     which GNU ar on Debian does by default but other systems do not.
# The objects go into each library and program in the order CMakeLists.txt
# names them; the linker's build ID is a hash of the result, so it is the
# same too.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
