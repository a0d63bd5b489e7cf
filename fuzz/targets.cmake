# The fuzz targets, with the sources of ours each reaches beyond common/; read by the fuzz build
# (fuzz/CMakeLists.txt, clang and libFuzzer) and by the normal build, whose tests replay every
# saved input in fuzz/corpus/<target>/ through the same entry points.
set(TAVLO_FUZZ_TARGETS
  http1_request http2_session local_api_head json_body stream_frames terminal_frames path_query)
