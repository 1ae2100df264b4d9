# The build's own account of its layering, for tests/layering/check_layering.py:
# every target of the tree with its folder, its sources, the libraries it
# links and the folders it searches for headers, one target a line.
#
#   root <TAB> source root <TAB> binary root
#   target <TAB> name <TAB> type <TAB> test|code <TAB> folder <TAB> sources
#          <TAB> link libraries <TAB> include folders
#
# Lists are separated by ";". Links and include folders are written at
# generation time, so a target_link_libraries made in any later folder is
# seen too; include folders carry what the linked libraries pass on.

# Every target defined in `dir` and the folders below it, into `out`.
function(gr_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    gr_collect_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# gr_write_layering_manifest(FILE) writes the manifest of every target of
# the tree. A target whose GR_TEST property is set (gr_add_test sets it) is
# test code: it may reach any library it links, and its includes draw no
# arrow between folders.
function(gr_write_layering_manifest file)
  gr_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(lines "root\t${CMAKE_SOURCE_DIR}\t${CMAKE_BINARY_DIR}\n")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      continue()
    endif()
    get_target_property(folder ${t} SOURCE_DIR)
    get_target_property(test ${t} GR_TEST)
    if(test)
      set(role test)
    else()
      set(role code)
    endif()
    # An interface library compiles nothing: what it links and includes is
    # only what it hands on to the targets that link it.
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(props "$<TARGET_PROPERTY:${t},SOURCES>\t$<TARGET_PROPERTY:${t},INTERFACE_LINK_LIBRARIES>")
      string(APPEND props "\t$<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>")
    else()
      set(props "$<TARGET_PROPERTY:${t},SOURCES>\t$<TARGET_PROPERTY:${t},LINK_LIBRARIES>")
      string(APPEND props "\t$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>")
    endif()
    string(APPEND lines "target\t${t}\t${type}\t${role}\t${folder}\t${props}\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
endfunction()
