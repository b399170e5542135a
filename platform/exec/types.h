// Basic types shared by every platform library and the program.
#pragma once

#include <cstddef>
#include <cstdint>

using IPTR = std::uintptr_t;   // tag data and method arguments: wide enough for a pointer
using SIPTR = std::intptr_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using UWORD = std::uint16_t;
using WORD = std::int16_t;
using UBYTE = std::uint8_t;
using BYTE = std::int8_t;
using BOOL = std::int16_t;
using APTR = void*;
using STRPTR = char*;
using CONST_STRPTR = const char*;
using Tag = ULONG;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
