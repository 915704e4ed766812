// Where the kernel goes in its memory: this far above the memory's start, on
// both roads (boot/entry.S on the boot-loader road, uefi/kernel_placement.h
// on the UEFI road). Plain defines, for the assembly and the C++.
#pragma once

#define KERNEL_LOAD_OFFSET 0x8000
