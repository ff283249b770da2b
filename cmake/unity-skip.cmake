# Source files kept out of the unity batches (cmake/kavrin.cmake), by path
# from the repository's top. None today: a file-local name (anonymous
# namespace, namespace alias such as Point, using-declaration) that meets a
# neighbour's in its batch is renamed to say what it is in that file, or the
# two files share one definition from a header. A file goes on this list only
# for what renaming cannot fix.
set(KAVRIN_UNITY_SKIP
)

# The Windows cross-build's own: files that build on their own there but not
# in their batch.
if(WIN32)
  list(APPEND KAVRIN_UNITY_SKIP
    # mingw's g++ 12, inlining more in the batch, wrongly finds the error
    # that nextEvent takes out of its pending DestroyEvent maybe uninitialized.
    ruvo/app/window.cpp
  )
endif()
