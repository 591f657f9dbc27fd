# Unity batches: the emulator, qxcli and the test programs compile sixteen
# sources per translation unit, so the headers they share (GoogleTest, the
# standard library, JSON and CLI parsing) are parsed and instantiated once a
# batch instead of once a file. Names in a source file's anonymous namespace
# must therefore be unique within its target. The library itself is built
# file by file, as shipped.
option(QX_UNITY_BUILD "Build the emulator, qxcli and the test programs in unity batches" ON)

function(qx_unity target)
  if(QX_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()
