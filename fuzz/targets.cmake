# The fuzz targets, with the sources of ours each reaches beyond common/; read by the fuzz build
# (fuzz/CMakeLists.txt, clang and libFuzzer) and by the normal build, whose tests replay every
# saved input in fuzz/corpus/<target>/ through the same entry points.
set(TAVLO_FUZZ_TARGETS
  http1_request http2_session local_api_head json_body stream_frames terminal_frames path_query
  app_links desktop_entry claude_hook vaz_messages)
# The targets of outside text the programs read beyond requests (links, the clipboard, desktop
# entries, hook events, a terminal's output), which reach Qt's text classes.
set(TAVLO_FUZZ_INPUT_TARGETS app_links desktop_entry claude_hook vaz_messages)
