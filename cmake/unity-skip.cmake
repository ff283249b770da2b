# Source files kept out of the unity batches (cmake/kavrin.cmake), by path
# from the repository's top: each defines a file-local name (or a namespace
# alias such as Point) that a neighbour in its batch defines too. Renaming
# and taking the file off this list is better; the list keeps the build going.
set(KAVRIN_UNITY_SKIP
  server/internal/ui/config/about.cpp
  server/internal/ui/config/namedialogs.cpp
  server/internal/ui/kit/icons.cpp
  server/internal/ui/kit/svgpath.cpp
  server/internal/ui/kit/svgpath_test.cpp
  server/internal/ui/testing/charts.cpp
  server/internal/ui/testing/gamepad.cpp
  server/internal/ui/testing/gamepad_art.cpp
  server/internal/ui/testing/mouse.cpp
  server/internal/ui/testing/pencil.cpp
  server/internal/ui/testing/shapes.cpp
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
