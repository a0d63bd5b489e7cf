# The normal build's replay of the fuzz corpus: one program per target, its entry point run over
# every saved input (seeds and every crash a run found), as the test fuzz.<target>.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
add_library(tavlo_fuzz_support STATIC ${CMAKE_CURRENT_LIST_DIR}/serve_raw.cpp)
target_link_libraries(tavlo_fuzz_support PUBLIC tavlod_http)
foreach(target ${TAVLO_FUZZ_TARGETS})
  add_executable(fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE tavlo_fuzz_support tavlo_app_api
                        tavlo_app_screen tavlo_app_terminal tavlo_app_apps tavlo_app_clipboard
                        platform_workspace tavlod_claude)
  add_test(NAME fuzz.${target}
           COMMAND fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
endforeach()
