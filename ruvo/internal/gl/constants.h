// The GL enums the toolkit uses, with the values and names of the OpenGL ES
// headers (which are not included: a build needs no GL headers).
#pragma once

#include <cstdint>

namespace ruvo::internal::gl {

using Enum = uint64_t;

// Equal numbers do not make these interchangeable: this, GL_FALSE and GL_ZERO are all 0, GL_TRUE
// and GL_ONE are both 1, and the call that takes the value decides which is meant.
inline constexpr Enum GL_NO_ERROR = 0;
inline constexpr Enum GL_FALSE = 0;
inline constexpr Enum GL_TRUE = 1;
inline constexpr Enum GL_ZERO = 0;
inline constexpr Enum GL_ONE = 1;
inline constexpr Enum GL_TRIANGLES = 0x0004;
inline constexpr Enum GL_TRIANGLE_STRIP = 0x0005;
inline constexpr Enum GL_SRC_ALPHA = 0x0302;
inline constexpr Enum GL_ONE_MINUS_SRC_ALPHA = 0x0303;
inline constexpr Enum GL_DST_COLOR = 0x0306;
inline constexpr Enum GL_BACK = 0x0405;
inline constexpr Enum GL_INVALID_ENUM = 0x0500;
inline constexpr Enum GL_INVALID_VALUE = 0x0501;
inline constexpr Enum GL_INVALID_OPERATION = 0x0502;
inline constexpr Enum GL_BLEND = 0x0BE2;
// GL writes four integers for this and for GL_SCISSOR_BOX (x, y, width, height), so read them with
// Functions::GetInteger4; GetBinding would return just x.
inline constexpr Enum GL_VIEWPORT = 0x0BA2;
inline constexpr Enum GL_SCISSOR_BOX = 0x0C10;
inline constexpr Enum GL_SCISSOR_TEST = 0x0C11;
// GL writes four floats here, so Functions::GetFloat4 fits; GetFloat would return just the red
// one.
inline constexpr Enum GL_COLOR_CLEAR_VALUE = 0x0C22;
// Counted in pixels, not bytes; 0 means that rows are as long as the uploaded area is wide.
inline constexpr Enum GL_UNPACK_ROW_LENGTH = 0x0CF2;
// Row starts are rounded up to this many bytes, 4 unless changed: a row of 5 one-byte pixels then
// takes 8 bytes, so tightly packed data of that width needs alignment 1.
inline constexpr Enum GL_UNPACK_ALIGNMENT = 0x0CF5;
inline constexpr Enum GL_PACK_ROW_LENGTH = 0x0D02;
inline constexpr Enum GL_PACK_ALIGNMENT = 0x0D05;
inline constexpr Enum GL_MAX_TEXTURE_SIZE = 0x0D33;
inline constexpr Enum GL_TEXTURE_2D = 0x0DE1;
inline constexpr Enum GL_UNSIGNED_BYTE = 0x1401;
inline constexpr Enum GL_SHORT = 0x1402;
inline constexpr Enum GL_UNSIGNED_SHORT = 0x1403;
inline constexpr Enum GL_INT = 0x1404;
inline constexpr Enum GL_FLOAT = 0x1406;
// GL_HALF_FLOAT_OES means the same data type under another number: core OpenGL ES 3 takes this
// one, the OpenGL ES 2 half-float extension the other, so they cannot be swapped.
inline constexpr Enum GL_HALF_FLOAT = 0x140B;
inline constexpr Enum GL_RED = 0x1903;
inline constexpr Enum GL_RGBA = 0x1908;
inline constexpr Enum GL_LUMINANCE = 0x1909;
inline constexpr Enum GL_VENDOR = 0x1F00;
inline constexpr Enum GL_RENDERER = 0x1F01;
inline constexpr Enum GL_VERSION = 0x1F02;
inline constexpr Enum GL_EXTENSIONS = 0x1F03;
inline constexpr Enum GL_NEAREST = 0x2600;
inline constexpr Enum GL_LINEAR = 0x2601;
// Valid for GL_TEXTURE_MIN_FILTER but not for GL_TEXTURE_MAG_FILTER, and it needs the texture's
// mipmap levels to be filled.
inline constexpr Enum GL_LINEAR_MIPMAP_LINEAR = 0x2703;
inline constexpr Enum GL_TEXTURE_MAG_FILTER = 0x2800;
inline constexpr Enum GL_TEXTURE_MIN_FILTER = 0x2801;
inline constexpr Enum GL_TEXTURE_WRAP_S = 0x2802;
inline constexpr Enum GL_TEXTURE_WRAP_T = 0x2803;
// A bit for the mask of Functions::Clear, not a plain enum.
inline constexpr Enum GL_COLOR_BUFFER_BIT = 0x4000;
inline constexpr Enum GL_RGBA8 = 0x8058;
inline constexpr Enum GL_TEXTURE_BINDING_2D = 0x8069;
inline constexpr Enum GL_BLEND_DST_RGB = 0x80C8;
inline constexpr Enum GL_BLEND_SRC_RGB = 0x80C9;
inline constexpr Enum GL_BLEND_DST_ALPHA = 0x80CA;
inline constexpr Enum GL_BLEND_SRC_ALPHA = 0x80CB;
inline constexpr Enum GL_CLAMP_TO_EDGE = 0x812F;
inline constexpr Enum GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING = 0x8210;
inline constexpr Enum GL_R16F = 0x822D;
// Texture units count up from here: unit 1 is 0x84C0 + 1 = 0x84C1. A sampler uniform takes the
// bare unit number instead.
inline constexpr Enum GL_TEXTURE0 = 0x84C0;
inline constexpr Enum GL_TEXTURE1 = 0x84C1;
inline constexpr Enum GL_ACTIVE_TEXTURE = 0x84E0;
inline constexpr Enum GL_VERTEX_ARRAY_BINDING = 0x85B5;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_ENABLED = 0x8622;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_SIZE = 0x8623;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_STRIDE = 0x8624;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_TYPE = 0x8625;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_POINTER = 0x8645;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_NORMALIZED = 0x886A;
inline constexpr Enum GL_ARRAY_BUFFER = 0x8892;
inline constexpr Enum GL_ELEMENT_ARRAY_BUFFER = 0x8893;
inline constexpr Enum GL_ARRAY_BUFFER_BINDING = 0x8894;
// Unlike GL_ARRAY_BUFFER_BINDING, this binding belongs to the bound vertex array, so binding
// another vertex array changes what the query returns.
inline constexpr Enum GL_ELEMENT_ARRAY_BUFFER_BINDING = 0x8895;
inline constexpr Enum GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING = 0x889F;
inline constexpr Enum GL_STATIC_DRAW = 0x88E4;
inline constexpr Enum GL_DYNAMIC_DRAW = 0x88E8;
inline constexpr Enum GL_UNIFORM_BUFFER = 0x8A11;
inline constexpr Enum GL_UNIFORM_BUFFER_BINDING = 0x8A28;
inline constexpr Enum GL_FRAGMENT_SHADER = 0x8B30;
inline constexpr Enum GL_VERTEX_SHADER = 0x8B31;
inline constexpr Enum GL_COMPILE_STATUS = 0x8B81;
inline constexpr Enum GL_LINK_STATUS = 0x8B82;
inline constexpr Enum GL_INFO_LOG_LENGTH = 0x8B84;
inline constexpr Enum GL_CURRENT_PROGRAM = 0x8B8D;
inline constexpr Enum GL_SRGB_ALPHA_EXT = 0x8C42;
inline constexpr Enum GL_SRGB8_ALPHA8 = 0x8C43;
inline constexpr Enum GL_FRAMEBUFFER_BINDING = 0x8CA6;
inline constexpr Enum GL_READ_FRAMEBUFFER = 0x8CA8;
inline constexpr Enum GL_DRAW_FRAMEBUFFER = 0x8CA9;
inline constexpr Enum GL_READ_FRAMEBUFFER_BINDING = 0x8CAA;
inline constexpr Enum GL_FRAMEBUFFER_COMPLETE = 0x8CD5;
inline constexpr Enum GL_COLOR_ATTACHMENT0 = 0x8CE0;
// Binding to this target sets both the draw and the read framebuffer, so keeping two different
// bindings takes GL_DRAW_FRAMEBUFFER and GL_READ_FRAMEBUFFER.
inline constexpr Enum GL_FRAMEBUFFER = 0x8D40;
inline constexpr Enum GL_HALF_FLOAT_OES = 0x8D61;
inline constexpr Enum GL_FRAMEBUFFER_SRGB = 0x8DB9;
inline constexpr Enum GL_SHADER_STORAGE_BUFFER = 0x90D2;
inline constexpr Enum GL_SHADER_STORAGE_BUFFER_BINDING = 0x90D3;

}  // namespace ruvo::internal::gl
