#pragma once
// The table of host functions handed to the game library's `Initialize`, and the entry point's
// signature. Plain C layout: the game library is built outside this project.

#include <cstdint>

extern "C" {

using HostNoop = void (*)();
using HostReturnsInt = int32_t (*)();
using HostZeroOut = void (*)(uint64_t* wide, uint32_t* narrow);

struct HostFunctions {
  HostNoop slot1;
  HostNoop slot2;
  HostNoop slot3;
  HostNoop slot4;
  HostNoop slot5;
  HostNoop slot6;
  HostNoop slot7;
  HostNoop slot8;
  HostReturnsInt slot9;  // 1
  HostNoop slot10;
  HostZeroOut slot11;     // stores 0 through each pointer that is not null
  HostReturnsInt slot12;  // 0
  HostNoop slot13;
  HostReturnsInt slot14;  // 1
  HostReturnsInt slot15;  // 1
};

// The game's entry point. Its return value is not used, so it is declared without one.
using GameInitialize = void (*)(char** arguments, int32_t count, HostFunctions* host);

}  // extern "C"
