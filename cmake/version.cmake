# The build's identity, compiled into lib/version.cpp alone: the version from
# the tree's VERSION file (read before project()), the platform triplet, the
# linkage and the commit.
#
#   ZELTA_PLATFORM  the GNU triplet; the toolchain files set it, and a native
#                   build takes the compiler's own (-dumpmachine) with the
#                   vendor field filled in as the toolchain files name it
#   ZELTA_COMMIT    the short commit; by default read from git at configure
#                   time (with "-dirty" when tracked files differ from it),
#                   and empty outside a git checkout

set(ZELTA_PLATFORM "" CACHE STRING "The platform triplet shown by the version line")
if(NOT ZELTA_PLATFORM)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "-" ";" parts "${machine}")
  list(LENGTH parts nparts)
  if(nparts EQUAL 3)
    # Debian's compilers name no vendor (x86_64-linux-gnu).
    list(GET parts 0 arch)
    if(arch MATCHES "^(x86_64|i[3-6]86)$")
      list(INSERT parts 1 pc)
    else()
      list(INSERT parts 1 unknown)
    endif()
  endif()
  string(REPLACE ";" "-" machine "${parts}")
  set(ZELTA_PLATFORM "${machine}" CACHE STRING "The platform triplet shown by the version line" FORCE)
endif()

set(ZELTA_COMMIT "" CACHE STRING "The commit shown by the version line (default: read from git)")
set(zelta_commit "${ZELTA_COMMIT}")
if(NOT zelta_commit AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE zelta_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(zelta_commit AND changes)
      set(zelta_commit "${zelta_commit}-dirty")
    endif()
    # A new commit configures again, so the line names it; edits made after
    # configuring are not seen until then.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE head_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_file)
      get_filename_component(head_file ${head_file} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${head_file})
    endif()
    if(head_ref)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${head_ref}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE ref_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(ref_file)
        get_filename_component(ref_file ${ref_file} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      endif()
      if(ref_file AND EXISTS ${ref_file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ref_file})
      endif()
    endif()
  endif()
endif()

if(ZELTA_STATIC)
  set(zelta_linkage static)
else()
  set(zelta_linkage dynamic)
endif()

set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/version.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZELTA_VERSION=\"${PROJECT_VERSION}\";ZELTA_PLATFORM=\"${ZELTA_PLATFORM}\";ZELTA_LINKAGE=\"${zelta_linkage}\";ZELTA_COMMIT=\"${zelta_commit}\"")
