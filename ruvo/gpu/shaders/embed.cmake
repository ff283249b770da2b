# Turns the shader sources into the embedded header, validating every form
# with glslangValidator on the way; a shader that does not compile fails the
# build.
#
#   cmake -DSRC=<this folder> -DOUT=<build folder> -DVALIDATOR=<glslangValidator> -P embed.cmake

# name, source, stage, material define (or -), HLSL source
set(variants
  "blitVert|blit.vert|vert|-|blit.hlsl"
  "blitColorFrag|blit.frag|frag|MATERIAL_COLOR|blit.hlsl"
  "blitGradientFrag|blit.frag|frag|MATERIAL_GRADIENT|blit.hlsl"
  "blitTextureFrag|blit.frag|frag|MATERIAL_TEXTURE|blit.hlsl"
  "coverVert|cover.vert|vert|-|cover.hlsl"
  "coverColorFrag|cover.frag|frag|MATERIAL_COLOR|cover.hlsl"
  "coverGradientFrag|cover.frag|frag|MATERIAL_GRADIENT|cover.hlsl"
  "coverTextureFrag|cover.frag|frag|MATERIAL_TEXTURE|cover.hlsl"
  "coverBatchVert|cover.vert|vert|BATCH|cover.hlsl"
  "coverBatchFrag|cover.frag|frag|BATCH|cover.hlsl"
  "stencilVert|stencil.vert|vert|-|stencil.hlsl"
  "stencilFrag|stencil.frag|frag|-|stencil.hlsl"
  "intersectVert|intersect.vert|vert|-|intersect.hlsl"
  "intersectFrag|intersect.frag|frag|-|intersect.hlsl"
  "trianglesVert|triangles.vert|vert|-|triangles.hlsl"
  "trianglesFrag|triangles.frag|frag|-|triangles.hlsl")

set(prelude_100es_vert "#version 100\n#define IN attribute\n#define OUT varying\n")
set(prelude_100es_frag "#version 100\n#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp float;\n#else\nprecision mediump float;\n#endif\n#define IN varying\n#define FRAGCOLOR gl_FragColor\n#define TEXTURE texture2D\n")
set(prelude_150_vert "#version 150\n#define IN in\n#define OUT out\n")
set(prelude_150_frag "#version 150\n#define IN in\nout vec4 fragColor;\n#define FRAGCOLOR fragColor\n#define TEXTURE texture\n")

function(validate file)
  execute_process(COMMAND ${VALIDATOR} ${ARGN} ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "shader ${file} does not compile:\n${out}${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT}/forms)
set(header "// Generated from ruvo/gpu/shaders by embed.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ruvo::gpu::shaders::embedded {\n")
foreach(v IN LISTS variants)
  string(REPLACE "|" ";" v "${v}")
  list(GET v 0 name)
  list(GET v 1 src)
  list(GET v 2 stage)
  list(GET v 3 define)
  list(GET v 4 hlsl)
  file(READ ${SRC}/${src} body)
  file(READ ${SRC}/${hlsl} hlslBody)
  set(defs "")
  if(NOT define STREQUAL "-")
    set(defs "#define ${define} 1\n")
  endif()
  if(stage STREQUAL "vert")
    set(hlslDefs "${defs}#define VERTEX_STAGE 1\n")
    set(entry vsMain)
  else()
    set(hlslDefs "${defs}")
    set(entry psMain)
  endif()
  set(es "${prelude_100es_${stage}}${defs}${body}")
  set(desktop "${prelude_150_${stage}}${defs}${body}")
  set(hl "${hlslDefs}${hlslBody}")
  file(WRITE ${OUT}/forms/${name}.100es.${stage} "${es}")
  file(WRITE ${OUT}/forms/${name}.150.${stage} "${desktop}")
  file(WRITE ${OUT}/forms/${name}.hlsl "${hl}")
  validate(${OUT}/forms/${name}.100es.${stage} -S ${stage})
  validate(${OUT}/forms/${name}.150.${stage} -S ${stage})
  validate(${OUT}/forms/${name}.hlsl -D -V -S ${stage} -e ${entry} -o ${OUT}/forms/${name}.spv)
  string(APPEND header "\ninline constexpr std::string_view ${name}GLSL100ES = R\"shader(${es})shader\";\n")
  string(APPEND header "inline constexpr std::string_view ${name}GLSL150 = R\"shader(${desktop})shader\";\n")
  string(APPEND header "inline constexpr std::string_view ${name}HLSL = R\"shader(${hl})shader\";\n")
endforeach()
string(APPEND header "\n}  // namespace ruvo::gpu::shaders::embedded\n")
file(WRITE ${OUT}/embedded.h.tmp "${header}")
file(COPY_FILE ${OUT}/embedded.h.tmp ${OUT}/ruvo/gpu/shaders/embedded.h ONLY_IF_DIFFERENT)
