// The simulated RAM, the page and pool services with their ledger, and the
// memory map.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/uefi/sim/firmware_internal.h"

namespace sim {
namespace detail {
namespace {

// Allocations live as blocks keyed by start address in fw().blocks; free memory is not stored but
// recomputed from the configured regions minus those blocks. Simulated addresses are process
// addresses of the same number, so build_memory() has to reserve the ranges before anything can be
// handed out. Page and pool allocations both go through find_highest() or is_free() and then
// add_block(), and frees go through discard(), which makes the pages inaccessible again. Each
// allocation or free advances fw().key, the map key that GetMemoryMap reports. Misuse such as a
// double free becomes a test failure as well as an error status.
constexpr uint8_t fresh_fill = 0xA5;
// Guards are filled with this and also poisoned: ASan stops instrumented accesses at once, and the
// pattern reveals other writes when damaged_guard() looks.
constexpr uint8_t guard_fill = 0xFD;
// A pool block starts this far into its first page; the bytes before it are
// the front guard.
constexpr uint64_t pool_offset = 8;
// A minimum only: the back guard runs on to the end of the block's last page.
constexpr uint64_t pool_back_guard = 8;

// Half-open: end is the first address outside. A range with start >= end is empty, and normalise()
// drops it.
struct range {
  uint64_t start;
  uint64_t end;
};

// The address ranges reserved for simulated RAM. They belong to the process,
// not to one firmware: reset() gives them back and reserves new ones.
std::vector<range> &reserved() {
  static std::vector<range> ranges;
  return ranges;
}

// The mask works because page_size is a power of two: 1 gives 4096, and 4096 stays 4096.
uint64_t round_up(uint64_t value) { return (value + page_size - 1) & ~(page_size - 1); }
uint64_t round_down(uint64_t value) { return value & ~(page_size - 1); }

uint64_t region_end(const region &r) {
  // Dividing instead of multiplying keeps the test itself from overflowing. An oversized region is
  // capped at the last page boundary of the 64-bit space, a value that round_up() leaves
  // unchanged.
  if (r.pages > (~0ull - r.start) / page_size) return ~0ull & ~(page_size - 1);
  return r.start + r.pages * page_size;
}

uint64_t block_end(const block &b) { return b.start + b.pages * page_size; }

bool is_mmio(uint32_t type) {
  return type == EfiMemoryMappedIO || type == EfiMemoryMappedIOPortSpace;
}

// EfiConventionalMemory is refused because it marks free memory in the map. Values from
// EfiPersistentMemory up to 0x6FFFFFFF are refused too.
bool allocatable_type(uint32_t type) {
  return type < EfiConventionalMemory ||
         (type > EfiConventionalMemory && type < EfiPersistentMemory) || type >= 0x70000000;
}

bool runtime_type(uint32_t type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

void *pointer(uint64_t address) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Sorted, merged ranges.
std::vector<range> normalise(std::vector<range> ranges) {
  // The merge below compares each range with the last merged one only, so the input must be in
  // order of start.
  std::sort(ranges.begin(), ranges.end(),
            [](const range &a, const range &b) { return a.start < b.start; });
  std::vector<range> merged;
  for (const range &r : ranges) {
    if (r.start >= r.end) continue;
    // Touching ranges merge too: [0x1000, 0x2000) and [0x2000, 0x3000) become one, so an
    // allocation can span two adjacent regions. The max() keeps a range that lies inside its
    // predecessor from shortening it.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// A cut in the middle leaves two pieces: [0x1000, 0x6000) without [0x2000, 0x3000) becomes
// [0x1000, 0x2000) and [0x3000, 0x6000). The order of the ranges is kept, which find_highest()
// relies on.
void subtract(std::vector<range> &ranges, const range &cut) {
  std::vector<range> rest;
  for (const range &r : ranges) {
    if (cut.end <= r.start || cut.start >= r.end) {
      rest.push_back(r);
      continue;
    }
    if (r.start < cut.start) rest.push_back({r.start, cut.start});
    if (cut.end < r.end) rest.push_back({cut.end, r.end});
  }
  ranges = std::move(rest);
}

// Free conventional memory that can be handed out: page-aligned conventional
// regions below 4 GiB, reserved in the process, not covered by a region of
// another type, not allocated.
std::vector<range> free_memory() {
  const firmware &f = fw();
  std::vector<range> candidates;
  for (const region &r : f.config.map) {
    if (r.type != EfiConventionalMemory || r.start % page_size != 0) continue;
    const range whole = {r.start, std::min(region_end(r), four_gib)};
    // Only the parts that build_memory() managed to reserve count; a range whose reservation
    // failed is never offered.
    for (const range &m : reserved()) {
      const range part = {std::max(whole.start, m.start), std::min(whole.end, m.end)};
      if (part.start < part.end) candidates.push_back(part);
    }
  }
  std::vector<range> free = normalise(candidates);
  for (const region &r : f.config.map) {
    // Rounded outwards, so a page that a region of another type covers only in part is not handed
    // out either.
    if (r.type != EfiConventionalMemory)
      subtract(free, {round_down(r.start), round_up(region_end(r))});
  }
  for (const auto &[start, b] : f.blocks) subtract(free, {start, block_end(b)});
  return free;
}

// The highest place of pages that ends at or below max + 1 (and 4 GiB).
bool find_highest(uint64_t max, uint64_t pages, uint64_t *start) {
  // max is the last usable address, so 0x3FFF gives the limit 0x4000 and 0x3FFE gives 0x3000. The
  // first test also keeps max + 1 from wrapping to 0 when max is the largest 64-bit value.
  const uint64_t limit = max >= four_gib - 1 ? four_gib : round_down(max + 1);
  const uint64_t bytes = pages * page_size;
  std::vector<range> free = free_memory();
  // free_memory() is in ascending order, so walking it backwards meets the highest fit first. With
  // [0x1000, 0x6000) free, a limit of 0x4000 and two pages, the result is 0x2000.
  for (auto it = free.rbegin(); it != free.rend(); ++it) {
    const uint64_t end = std::min(it->end, limit);
    // The second condition catches a sum in the first that wrapped around, which would otherwise
    // let end - bytes wrap as well.
    if (end >= it->start + bytes && end >= bytes) {
      *start = end - bytes;
      return true;
    }
  }
  return false;
}

bool is_free(uint64_t start, uint64_t pages) {
  if (start % page_size != 0) return false;
  const uint64_t end = start + pages * page_size;
  for (const range &r : free_memory()) {
    if (r.start <= start && end <= r.end) return true;
  }
  return false;
}

void protect(uint64_t start, uint64_t bytes, int protection) {
  if (mprotect(pointer(start), bytes, protection) != 0) {
    ADD_FAILURE() << "simulated RAM: mprotect of " << hex(start) << " failed";
  }
}

// Precondition: the pages are free, as find_highest() or is_free() has established. An entry
// already stored under the same start would be overwritten.
const block &add_block(uint64_t start, uint64_t pages, uint32_t memory_type, bool by_test,
                       const std::string &origin) {
  firmware &f = fw();
  const uint64_t bytes = pages * page_size;
  // Must come before the fill, since reserved and discarded pages are PROT_NONE and writing to
  // them would fault.
  protect(start, bytes, PROT_READ | PROT_WRITE);
  // Anonymous pages read as zero at first; the fill makes code that counts on zeroed memory
  // misbehave visibly.
  std::memset(pointer(start), fresh_fill, bytes);
  block b{start, pages, memory_type, by_test, false, false, 0, 0, ++f.allocation_sequence, origin};
  f.key++;
  return f.blocks[start] = b;
}

// The guard bytes of a pool block, front and back.
range front_guard(const block &b) { return {b.start, b.pool_address}; }
range back_guard(const block &b) { return {b.pool_address + b.pool_size, block_end(b)}; }

void poison(const range &r) { ASAN_POISON_MEMORY_REGION(pointer(r.start), r.end - r.start); }
void unpoison(const range &r) { ASAN_UNPOISON_MEMORY_REGION(pointer(r.start), r.end - r.start); }

// Empty when the guards are intact, else where they were first overwritten.
std::string damaged_guard(const block &b) {
  for (const range &g : {front_guard(b), back_guard(b)}) {
    // Reading a poisoned guard would itself trigger an ASan report, so the poison is lifted for
    // the scan and put back before any return.
    unpoison(g);
    const uint8_t *bytes = static_cast<const uint8_t *>(pointer(g.start));
    const uint64_t size = g.end - g.start;
    uint64_t i = 0;
    while (i < size && bytes[i] == guard_fill) i++;
    poison(g);
    if (i < size) {
      return "pool block of " + std::to_string(b.pool_size) + " bytes at " + hex(b.pool_address) +
             " (" + b.origin + "): guard byte at " + hex(g.start + i) + " overwritten";
    }
  }
  return {};
}

void *new_pool_block(uint32_t memory_type, uint64_t size, const std::string &origin) {
  // 4080 bytes still fit one page (8 + 4080 + 8 = 4096), while 4081 take two. Size 0 yields a page
  // that is all guard around a valid address.
  const uint64_t pages = round_up(pool_offset + size + pool_back_guard) / page_size;
  uint64_t start;
  // The size test comes first, so a page count that wrapped for a huge size is never used.
  if (size > four_gib || !find_highest(four_gib - 1, pages, &start)) return nullptr;
  // add_block() returns a const reference, so the block is looked up again to fill in its pool
  // fields. Both guard ranges are computed from these fields, which must therefore be set before
  // the loop.
  block &b = fw().blocks[add_block(start, pages, memory_type, false, origin).start];
  b.pool = true;
  b.pool_address = start + pool_offset;
  b.pool_size = size;
  for (const range &g : {front_guard(b), back_guard(b)}) {
    std::memset(pointer(g.start), guard_fill, g.end - g.start);
    poison(g);
  }
  return pointer(b.pool_address);
}

// Gives pages back to the reserve: inaccessible, their contents dropped.
void discard(uint64_t start, uint64_t bytes) {
  // ASan keeps poison by address, not in the pages, so old guard poison would otherwise hit the
  // next allocation placed here.
  unpoison({start, start + bytes});
  protect(start, bytes, PROT_NONE);
  madvise(pointer(start), bytes, MADV_DONTNEED);
}

// The block holding address, or null.
const block *block_at(uint64_t address) {
  const auto &blocks = fw().blocks;
  // upper_bound() finds the first block that starts after address, so only its predecessor can
  // hold it. With one-page blocks at 0x1000 and 0x5000, address 0x3000 steps back to the first,
  // which ends at 0x2000, and the result is null.
  auto it = blocks.upper_bound(address);
  if (it == blocks.begin()) return nullptr;
  --it;
  return address < block_end(it->second) ? &it->second : nullptr;
}

// Entries stay after the pages are handed out again, so the answer only means a double free where
// no block holds the address, which free_pages() checks first.
bool freed_before(uint64_t address) {
  for (const auto &[start, end] : fw().freed_pages) {
    if (start <= address && address < end) return true;
  }
  return false;
}

std::vector<EFI_MEMORY_DESCRIPTOR> current_map() {
  const firmware &f = fw();
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const region &r : f.config.map) {
    // Passed through as configured. free_memory() takes nothing from such regions either, so there
    // is nothing to split.
    if (r.type != EfiConventionalMemory || r.start % page_size != 0 || r.pages == 0) {
      map.push_back({r.type, r.start, r.virtual_start, r.pages, r.attribute});
      continue;
    }
    const uint64_t end = region_end(r);
    // Marks where this region's descriptors begin, so that pieces merge with each other but not
    // with those of the preceding region.
    const size_t first = map.size();
    auto piece = [&](uint32_t type, uint64_t start, uint64_t stop) {
      const uint64_t attribute = r.attribute | (runtime_type(type) ? EFI_MEMORY_RUNTIME : 0);
      if (map.size() > first) {
        EFI_MEMORY_DESCRIPTOR &last = map.back();
        // Neighbouring blocks of equal type and attributes share a descriptor: two adjacent
        // one-page EfiLoaderData allocations show up as one entry of two pages.
        if (last.Type == type && last.Attribute == attribute &&
            last.PhysicalStart + last.NumberOfPages * page_size == start) {
          last.NumberOfPages += (stop - start) / page_size;
          return;
        }
      }
      // 0 stays 0 for every piece; any other virtual start moves along with the piece's offset in
      // the region.
      const uint64_t virtual_start = r.virtual_start == 0 ? 0 : r.virtual_start + (start - r.start);
      map.push_back({type, start, virtual_start, (stop - start) / page_size, attribute});
    };
    // position is the end of what has been described so far. A region [0x1000, 0x9000) with a
    // block at [0x3000, 0x5000) gives conventional memory of two pages, the block, then
    // conventional memory of four pages.
    uint64_t position = r.start;
    // Blocks may reach in from an adjacent region.
    auto it = f.blocks.upper_bound(r.start);
    // The step back also picks up a block that starts exactly at r.start, which upper_bound()
    // skips.
    if (it != f.blocks.begin() && block_end(std::prev(it)->second) > r.start) --it;
    for (; it != f.blocks.end() && it->first < end; ++it) {
      const block &b = it->second;
      const uint64_t from = std::max(b.start, r.start);
      const uint64_t stop = std::min(block_end(b), end);
      if (from > position) piece(EfiConventionalMemory, position, from);
      piece(b.memory_type, from, stop);
      position = stop;
    }
    if (position < end) piece(EfiConventionalMemory, position, end);
  }
  return map;
}

EFI_STATUS allocate_pages(uint32_t type, uint32_t memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory) {
  service_call c("AllocatePages", {type, memory_type, pages, address_of(memory)});
  if (memory != nullptr) c.input(*memory);
  if (c.intercepted()) return c.status();
  if (memory == nullptr || type > AllocateAddress || !allocatable_type(memory_type) || pages == 0) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  uint64_t start = *memory;
  if (type == AllocateAddress) {
    if (!is_free(start, pages)) return c.finish(EFI_NOT_FOUND);
  } else {
    const uint64_t max = type == AllocateMaxAddress ? *memory : four_gib - 1;
    // Not even page 0 ends at or below such a maximum, so this counts as an address that cannot be
    // met rather than as exhausted memory.
    if (max < page_size - 1) return c.finish(EFI_NOT_FOUND);
    if (!find_highest(max, pages, &start)) return c.finish(EFI_OUT_OF_RESOURCES);
  }
  add_block(start, pages, memory_type, false, c.origin());
  *memory = start;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  service_call c("FreePages", {memory, pages});
  if (c.intercepted()) return c.status();
  if (pages == 0) return c.finish(EFI_INVALID_PARAMETER);
  if (memory % page_size != 0) {
    ADD_FAILURE() << "FreePages of " << hex(memory) << ": not the start of a page";
    return c.finish(EFI_INVALID_PARAMETER);
  }
  const uint64_t end = memory + uint64_t{pages} * page_size;
  // This pass only checks, so a range that fails part way leaves all blocks as they were. Going
  // block by block lets one call free several adjacent allocations.
  for (uint64_t position = memory; position < end;) {
    const block *b = block_at(position);
    if (b == nullptr || b->pool) {
      const char *what = b != nullptr             ? "pages of a pool block"
                         : freed_before(position) ? "pages already freed (double free)"
                                                  : "pages never allocated";
      ADD_FAILURE() << "FreePages(" << hex(memory) << ", " << pages << "): " << what << " at "
                    << hex(position);
      return c.finish(EFI_NOT_FOUND);
    }
    position = block_end(*b);
  }
  // Cut the freed pages out of the blocks they lie in; the rest stays.
  std::vector<block> touched;
  // Copies are taken because the loop below erases the map entries they come from.
  for (uint64_t position = memory; position < end; position = block_end(touched.back())) {
    touched.push_back(*block_at(position));
  }
  firmware &f = fw();
  // Freeing two pages at 0x2000 from a block [0x1000, 0x5000) leaves a head at 0x1000 and a tail
  // at 0x4000, one page each. Both keep the type, sequence and origin, so a leak report still
  // names the original call.
  for (const block &b : touched) {
    f.blocks.erase(b.start);
    if (b.start < memory) {
      block head = b;
      head.pages = (memory - b.start) / page_size;
      f.blocks[head.start] = head;
    }
    if (block_end(b) > end) {
      block tail = b;
      tail.start = end;
      tail.pages = (block_end(b) - end) / page_size;
      f.blocks[tail.start] = tail;
    }
  }
  discard(memory, end - memory);
  f.freed_pages.push_back({memory, end});
  f.key++;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                          UINTN *descriptor_size, uint32_t *descriptor_version) {
  service_call c("GetMemoryMap", {address_of(map_size), address_of(map), address_of(map_key),
                                  address_of(descriptor_size), address_of(descriptor_version)});
  if (map_size != nullptr) c.input(*map_size);
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (f.hook.get_memory_map) {
    // A hook may answer the call entirely; run_own_behaviour means it declined and the simulation
    // goes on.
    const EFI_STATUS status =
        f.hook.get_memory_map(map_size, map, map_key, descriptor_size, descriptor_version);
    if (status != run_own_behaviour) return c.finish(status);
  }
  if (map_size == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = current_map();
  const uint32_t size = f.config.descriptor_size;
  const uint64_t needed = uint64_t{size} * descriptors.size();
  // Written before the size check, so a caller probing with a size of 0 already learns the entry
  // size. The map key is written on success only.
  if (descriptor_size != nullptr) *descriptor_size = size;
  if (descriptor_version != nullptr) *descriptor_version = f.config.descriptor_version;
  if (*map_size < needed) {
    *map_size = static_cast<UINTN>(needed);
    return c.finish(EFI_BUFFER_TOO_SMALL);
  }
  if (map == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
    // Field by field, so that the padding after Type is 0 too.
    EFI_MEMORY_DESCRIPTOR clean;
    std::memset(&clean, 0, sizeof(clean));
    clean.Type = d.Type;
    clean.PhysicalStart = d.PhysicalStart;
    clean.VirtualStart = d.VirtualStart;
    clean.NumberOfPages = d.NumberOfPages;
    clean.Attribute = d.Attribute;
    std::memset(out, 0, size);
    // Entries are as large as the setup says, not sizeof: a larger entry keeps zeros after the
    // known fields, a smaller one is cut off. Readers must step by the reported descriptor size.
    std::memcpy(out, &clean, std::min<size_t>(size, sizeof(clean)));
    out += size;
  }
  *map_size = static_cast<UINTN>(needed);
  // Any later allocation or free, including one for the map's own buffer, makes this key out of
  // date.
  if (map_key != nullptr) *map_key = f.key;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS allocate_pool(uint32_t pool_type, UINTN size, void **buffer) {
  service_call c("AllocatePool", {pool_type, size, address_of(buffer)});
  if (c.intercepted()) return c.status();
  if (buffer == nullptr || !allocatable_type(pool_type)) return c.finish(EFI_INVALID_PARAMETER);
  void *block = new_pool_block(pool_type, size, c.origin());
  if (block == nullptr) return c.finish(EFI_OUT_OF_RESOURCES);
  *buffer = block;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS free_pool(void *buffer) {
  service_call c("FreePool", {address_of(buffer)});
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (f.hook.free_pool) {
    const EFI_STATUS status = f.hook.free_pool(buffer);
    if (status != run_own_behaviour) return c.finish(status);
  }
  const uint64_t address = address_of(buffer);
  const block *b = block_at(address);
  if (b == nullptr || !b->pool || b->pool_address != address) {
    // Reached only when no live pool block starts at this address. The freed list is asked first
    // because the pages may meanwhile belong to another block.
    const char *what = f.freed_pool.count(address) != 0 ? "a pool block already freed (double free)"
                       : b == nullptr                   ? "memory never handed out"
                       : b->pool                        ? "an address inside a pool block"
                                                        : "page memory, not a pool block";
    ADD_FAILURE() << "FreePool(" << hex(address) << "): " << what;
    return c.finish(EFI_INVALID_PARAMETER);
  }
  const std::string damage = damaged_guard(*b);
  // Damage is reported, but the block is still freed and the call succeeds.
  if (!damage.empty()) ADD_FAILURE() << "FreePool: " << damage;
  // b points into the map and dies with the erase, so what discard() needs is copied first.
  const uint64_t start = b->start, bytes = b->pages * page_size;
  f.blocks.erase(start);
  discard(start, bytes);
  f.freed_pool.insert(address);
  f.key++;
  return c.finish(EFI_SUCCESS);
}

// The lines of /proc/self/maps that overlap r, for the report of a failed
// reservation.
std::string mappings_in(const range &r) {
  std::ifstream maps("/proc/self/maps");
  std::string line, found;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (start < r.end && r.start < end) found += "\n  " + line;
  }
  return found;
}

}  // namespace

void install_memory_services(EFI_BOOT_SERVICES &bs) {
  bs.AllocatePages = allocate_pages;
  bs.FreePages = free_pages;
  bs.GetMemoryMap = get_memory_map;
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
}

void release_memory() {
  // Guard poison would outlast the mapping, so it is cleared first. This needs the old blocks, so
  // the call has to come before fw() loses them.
  for (const auto &[start, b] : fw().blocks) {
    if (b.pool) unpoison({b.start, block_end(b)});
  }
  for (const range &r : reserved()) munmap(pointer(r.start), r.end - r.start);
  reserved().clear();
}

void build_memory() {
  std::vector<range> wanted;
  for (const region &r : fw().config.map) {
    if (is_mmio(r.type) || r.pages == 0) continue;
    // A region that starts at or above 4 GiB ends up with start >= end here, and normalise() drops
    // it.
    wanted.push_back({round_down(r.start), std::min(round_up(region_end(r)), four_gib)});
  }
  for (const range &r : normalise(wanted)) {
    // The range is only reserved; add_block() opens pages as they are allocated.
    // MAP_FIXED_NOREPLACE fails instead of replacing a mapping the process already has.
    void *p = mmap(pointer(r.start), r.end - r.start, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that do not know the flag treat the address as a hint and may map elsewhere, so the
    // result is compared too.
    if (p == MAP_FAILED || p != pointer(r.start)) {
      if (p != MAP_FAILED) munmap(p, r.end - r.start);
      ADD_FAILURE() << "simulated RAM " << hex(r.start) << "-" << hex(r.end)
                    << " cannot be reserved in the test process; in the way:" << mappings_in(r);
      continue;
    }
    reserved().push_back(r);
  }
}

void *firmware_pool(uint32_t memory_type, uint64_t size, const std::string &origin) {
  return new_pool_block(memory_type, size, origin);
}

void check_memory_ledger() {
  for (const auto &[start, b] : fw().blocks) {
    if (b.pool) {
      // Guards are checked on every pool block, even on those that the next test exempts from the
      // leak report.
      const std::string damage = damaged_guard(b);
      if (!damage.empty()) ADD_FAILURE() << "ledger: " << damage;
    }
    if (b.by_test || b.kept) continue;
    if (b.pool) {
      ADD_FAILURE() << "ledger: leaked pool block of " << b.pool_size << " bytes ("
                    << memory_type_name(b.memory_type) << ") at " << hex(b.pool_address) << " from "
                    << b.origin;
    } else {
      ADD_FAILURE() << "ledger: leaked " << b.pages << " pages (" << memory_type_name(b.memory_type)
                    << ") at " << hex(b.start) << " from " << b.origin;
    }
  }
}

}  // namespace detail

using namespace detail;

std::vector<allocation> outstanding() {
  std::vector<const block *> live;
  for (const auto &[start, b] : fw().blocks) {
    if (!b.by_test) live.push_back(&b);
  }
  // The map is ordered by address, the result by time of allocation. Pieces of a partly freed
  // block share a sequence number, and the stable sort leaves those in address order.
  std::stable_sort(live.begin(), live.end(),
                   [](const block *a, const block *b) { return a->sequence < b->sequence; });
  std::vector<allocation> list;
  for (const block *b : live) {
    if (b->pool) {
      list.push_back({b->pool_address, b->pool_size, b->memory_type, true});
    } else {
      list.push_back({b->start, b->pages * page_size, b->memory_type, false});
    }
  }
  return list;
}

bool is_allocated(uint64_t address, uint64_t size) {
  // A size of 0 is checked as one byte, so the address itself must still be allocated.
  const uint64_t end = address + std::max<uint64_t>(size, 1);
  if (end < address) return false;
  for (uint64_t position = address; position < end;) {
    const block *b = block_at(position);
    if (b == nullptr) return false;
    if (b->pool) {
      // A range that reaches a pool block must end within the bytes asked for; the guards do not
      // count. Page blocks may instead be chained with their neighbours.
      return b->pool_address <= position && end <= b->pool_address + b->pool_size;
    }
    position = block_end(*b);
  }
  return true;
}

void *take_pages(uint64_t address, uint64_t pages, uint32_t memory_type) {
  uint64_t start = address;
  // Address 0 asks for the highest free place, so page 0 cannot be requested by address.
  const bool found = pages != 0 && (address == 0 ? find_highest(four_gib - 1, pages, &start)
                                                 : is_free(address, pages));
  if (!found) {
    ADD_FAILURE() << "take_pages(" << hex(address) << ", " << pages
                  << "): not free conventional memory";
    return nullptr;
  }
  add_block(start, pages, memory_type, true, "take_pages");
  return pointer(start);
}

void keep_outstanding() {
  // Exempts only the blocks that exist now; later allocations are still reported as leaks.
  // outstanding() goes on listing the kept ones.
  for (auto &[start, b] : fw().blocks) b.kept = true;
}

uint32_t map_key() { return fw().key; }

}  // namespace sim
