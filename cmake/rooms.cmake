# Include roots made of links in the build tree, one per room (HACKING.md):
# a target sees the spellings of the rooms it links, and no others, while the
# spellings stay "platform/x.h", "scan/modSearch.h" as in the source tree.
#
# velmorix_room(TARGET SCOPE ROOM SPELLING SOURCE [FILES])
#   ROOM      the root's folder, ${PROJECT_BINARY_DIR}/rooms/ROOM
#   SPELLING  the folder an include names, "platform/posix" say
#   SOURCE    the source folder it stands for
#   FILES     link only SOURCE's own headers (*.h), not its subfolders: the
#             interface room platform/ must not show platform/posix/
# The root goes on TARGET's include path with SCOPE.
set(VELMORIX_ROOMS_DIR ${PROJECT_BINARY_DIR}/rooms)

function(velmorix_room target scope room spelling source)
  cmake_parse_arguments(ARG "FILES" "" "" ${ARGN})
  set(root ${VELMORIX_ROOMS_DIR}/${room})
  set(at ${root}/${spelling})
  # Made again at each configure, so that a header moved away leaves no
  # stale link that would still compile.
  file(REMOVE_RECURSE ${root})
  if(ARG_FILES)
    file(MAKE_DIRECTORY ${at})
    file(GLOB headers CONFIGURE_DEPENDS ${source}/*.h)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${at}/${name} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${at} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${at} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
