// Simulated handles and protocols: the handle database, the protocol services,
// device-path matching and the image's loaded-image protocol.
#include <algorithm>
#include <cstring>

#include "tests/uefi/sim/firmware_internal.h"

namespace sim {
namespace detail {
namespace {

// A handle is the address of a handle_record owned by fw().handles, and each record pairs GUIDs
// with interface pointers. Services find a handle by comparing pointers, so an unknown one is
// rejected without being dereferenced. new_handle() and install_protocol() fill the database,
// reset_handles() uses them for the image and console handles, and searches go through it in order
// of creation. OpenProtocol and CloseProtocol additionally share the list fw().opens.
constexpr EFI_GUID simple_text_input_guid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID simple_text_output_guid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x4;
constexpr uint8_t end_node_type = 0x7F;
// No path the tests build comes near this; it only bounds a walk over a
// path without an end node.
constexpr size_t longest_path = 1 << 16;

handle_record *find_handle(EFI_HANDLE handle) {
  for (const auto &h : fw().handles) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

// Null means absent. A protocol installed with a null interface looks the same to every caller
// here.
void *find_interface(const handle_record &h, const EFI_GUID &guid) {
  for (const auto &[g, interface] : h.protocols) {
    if (guid_equal(g, guid)) return interface;
  }
  return nullptr;
}

// Bytes of a device path before its first end node (end of instance or of
// the whole path). A node shorter than its header ends the walk.
size_t path_length(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t length = 0;
  while (length < longest_path) {
    const uint8_t *node = bytes + length;
    // The length is stored low byte first: bytes 0x04, 0x01 give 0x104, or 260. It includes the
    // node's header, so adding it leads to the next node.
    const size_t node_length = node[2] | (node[3] << 8);
    if (node[0] == end_node_type || node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    length += node_length;
  }
  return length;
}

// The handles that a search of LocateHandle or LocateHandleBuffer finds, or
// an error status.
EFI_STATUS search(uint32_t search_type, const EFI_GUID *guid, std::vector<EFI_HANDLE> *found) {
  if (search_type == ByRegisterNotify) {
    ADD_FAILURE() << "ByRegisterNotify search: the simulated firmware has no protocol notify";
    return EFI_UNSUPPORTED;
  }
  if (search_type != AllHandles && search_type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (search_type == ByProtocol && guid == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &h : fw().handles) {
    // guid is dereferenced for ByProtocol only, where it was checked above; AllHandles may pass
    // null. An empty result is still EFI_SUCCESS, which the callers turn into EFI_NOT_FOUND.
    if (search_type == AllHandles || find_interface(*h, *guid) != nullptr)
      found->push_back(h.get());
  }
  return EFI_SUCCESS;
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  service_call c("HandleProtocol", {address_of(handle), address_of(guid), address_of(interface)});
  c.guid(guid);
  if (c.intercepted()) return c.status();
  if (guid == nullptr || interface == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  *interface = nullptr;
  const handle_record *h = find_handle(handle);
  if (h == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  *interface = find_interface(*h, *guid);
  // A known handle without the protocol gives EFI_UNSUPPORTED and a null *interface; an unknown
  // handle was already refused as an invalid parameter.
  return c.finish(*interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface,
                         EFI_HANDLE agent, EFI_HANDLE controller, uint32_t attributes) {
  service_call c("OpenProtocol", {address_of(handle), address_of(guid), address_of(interface),
                                  address_of(agent), address_of(controller), attributes});
  c.guid(guid);
  if (c.intercepted()) return c.status();
  if (attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL &&
      attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL &&
      attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    ADD_FAILURE() << "OpenProtocol with attributes " << hex(attributes)
                  << ": the simulated firmware opens for GET_PROTOCOL, BY_HANDLE_PROTOCOL and"
                     " TEST_PROTOCOL only";
    return c.finish(EFI_UNSUPPORTED);
  }
  const bool test = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  // TEST_PROTOCOL only asks whether the protocol is there, so it may pass a null interface, and
  // nothing is written through it.
  if (guid == nullptr || (!test && interface == nullptr)) return c.finish(EFI_INVALID_PARAMETER);
  const handle_record *h = find_handle(handle);
  if (h == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  void *found = find_interface(*h, *guid);
  if (!test) *interface = found;
  if (found == nullptr) return c.finish(EFI_UNSUPPORTED);
  // Each successful open other than a test adds an entry, even when an equal one exists.
  // HandleProtocol records nothing.
  if (!test) fw().opens.push_back({handle, *guid, agent, controller, attributes});
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent,
                          EFI_HANDLE controller) {
  service_call c("CloseProtocol",
                 {address_of(handle), address_of(guid), address_of(agent), address_of(controller)});
  c.guid(guid);
  if (c.intercepted()) return c.status();
  // The agent must be a known handle, while the controller may be null.
  if (guid == nullptr || find_handle(handle) == nullptr || find_handle(agent) == nullptr ||
      (controller != nullptr && find_handle(controller) == nullptr)) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  std::vector<open_record> &opens = fw().opens;
  // Attributes are not compared. One call removes one entry, so a protocol opened twice with the
  // same arguments has to be closed twice.
  auto it = std::find_if(opens.begin(), opens.end(), [&](const open_record &o) {
    return o.handle == handle && guid_equal(o.guid, *guid) && o.agent == agent &&
           o.controller == controller;
  });
  if (it == opens.end()) return c.finish(EFI_NOT_FOUND);
  opens.erase(it);
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS locate_handle(uint32_t search_type, const EFI_GUID *guid, void *search_key,
                         UINTN *buffer_size, EFI_HANDLE *buffer) {
  service_call c("LocateHandle", {search_type, address_of(guid), address_of(search_key),
                                  address_of(buffer_size), address_of(buffer)});
  c.guid(guid);
  if (buffer_size != nullptr) c.input(*buffer_size);
  if (c.intercepted()) return c.status();
  if (buffer_size == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS status = search(search_type, guid, &found);
  if (status != EFI_SUCCESS) return c.finish(status);
  const UINTN bytes = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  if (found.empty()) {
    *buffer_size = 0;
    return c.finish(EFI_NOT_FOUND);
  }
  // With three matches and 8-byte handles, a caller passing 0 gets 24 back with
  // EFI_BUFFER_TOO_SMALL and can retry with a buffer of that size.
  if (*buffer_size < bytes) {
    *buffer_size = bytes;
    return c.finish(EFI_BUFFER_TOO_SMALL);
  }
  // Tested only after the size, so asking for the size with a null buffer works.
  if (buffer == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  std::memcpy(buffer, found.data(), bytes);
  *buffer_size = bytes;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS locate_handle_buffer(uint32_t search_type, const EFI_GUID *guid, void *search_key,
                                UINTN *count, EFI_HANDLE **buffer) {
  service_call c("LocateHandleBuffer", {search_type, address_of(guid), address_of(search_key),
                                        address_of(count), address_of(buffer)});
  c.guid(guid);
  if (c.intercepted()) return c.status();
  if (count == nullptr || buffer == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS status = search(search_type, guid, &found);
  if (status != EFI_SUCCESS) return c.finish(status);
  *count = 0;
  *buffer = nullptr;
  // Returns before any pool is allocated, so the caller has nothing to free when no handle
  // matches.
  if (found.empty()) return c.finish(EFI_NOT_FOUND);
  const size_t bytes = found.size() * sizeof(EFI_HANDLE);
  // The array is an ordinary pool block that the caller must release with FreePool; otherwise the
  // ledger reports it as a leak of this call.
  void *pool = firmware_pool(EfiBootServicesData, bytes, c.origin());
  if (pool == nullptr) return c.finish(EFI_OUT_OF_RESOURCES);
  std::memcpy(pool, found.data(), bytes);
  *count = static_cast<UINTN>(found.size());
  *buffer = static_cast<EFI_HANDLE *>(pool);
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS locate_protocol(const EFI_GUID *guid, void *registration, void **interface) {
  service_call c("LocateProtocol",
                 {address_of(guid), address_of(registration), address_of(interface)});
  c.guid(guid);
  if (c.intercepted()) return c.status();
  if (guid == nullptr || interface == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  // When several handles carry the protocol, the one created first wins.
  for (const auto &h : fw().handles) {
    if (void *found = find_interface(*h, *guid); found != nullptr) {
      *interface = found;
      return c.finish(EFI_SUCCESS);
    }
  }
  *interface = nullptr;
  return c.finish(EFI_NOT_FOUND);
}

EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                              EFI_HANDLE *device) {
  service_call c("LocateDevicePath", {address_of(guid), address_of(path), address_of(device)});
  c.guid(guid);
  if (path != nullptr) c.input(address_of(*path));
  if (c.intercepted()) return c.status();
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  // Lengths leave out the end node, so a handle's path can match as a prefix of a longer one.
  const size_t source_length = path_length(*path);
  EFI_HANDLE best = nullptr;
  size_t best_length = 0;
  for (const auto &h : fw().handles) {
    if (find_interface(*h, *guid) == nullptr) continue;
    const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        find_interface(*h, device_path_protocol_guid));
    if (own == nullptr) continue;
    const size_t length = path_length(own);
    // The compared bytes are whole nodes including their length fields, so a match always ends on
    // a node boundary of the source path.
    if (length > source_length || std::memcmp(own, *path, length) != 0) continue;
    // A path that is only an end node has length 0 and matches everything; the null test lets it
    // win when nothing longer does. Among equal lengths the earlier handle stays.
    if (best == nullptr || length > best_length) {
      best = h.get();
      best_length = length;
    }
  }
  // On failure neither *path nor *device changes. On success *path moves past the matched part:
  // with nodes of 12 and 6 bytes and a match on the first, it advances 12 bytes to the second, and
  // after a full match it points at the end node.
  if (best == nullptr) return c.finish(EFI_NOT_FOUND);
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) +
                                                       best_length);
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  service_call c("DisconnectController",
                 {address_of(controller), address_of(driver), address_of(child)});
  if (c.intercepted()) return c.status();
  // Only the controller is checked; driver and child are just logged, and the handle database
  // stays as it is.
  if (find_handle(controller) == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  return c.finish(EFI_SUCCESS);
}

}  // namespace

void reset_handles() {
  firmware &f = fw();
  // Created before the console handles, so searches list the image ahead of them.
  f.image = new_handle();
  f.loaded_image.Revision = 0x1000;
  f.loaded_image.SystemTable = &f.system_table;
  f.loaded_image.ImageCodeType = EfiLoaderCode;
  f.loaded_image.ImageDataType = EfiLoaderData;
  // The interface is the firmware's own structure, so changes made through loaded_image() or
  // set_load_options() are what the stub sees.
  install_protocol(f.image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &f.loaded_image);
  // Without a configured console no handle carries its protocol, so a search for it finds nothing.
  if (f.config.console_in) {
    f.con_in_handle = new_handle();
    install_protocol(f.con_in_handle, simple_text_input_guid, &f.con_in);
  }
  if (f.config.console_out) {
    f.con_out_handle = new_handle();
    install_protocol(f.con_out_handle, simple_text_output_guid, &f.con_out);
  }
}

void install_protocol_services(EFI_BOOT_SERVICES &bs) {
  bs.HandleProtocol = handle_protocol;
  bs.OpenProtocol = open_protocol;
  bs.CloseProtocol = close_protocol;
  bs.LocateHandle = locate_handle;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.LocateProtocol = locate_protocol;
  bs.LocateDevicePath = locate_device_path;
  bs.DisconnectController = disconnect_controller;
}

}  // namespace detail

using namespace detail;

EFI_HANDLE new_handle() {
  // Records are allocated one by one, so a handle stays valid when the vector grows.
  fw().handles.push_back(std::make_unique<handle_record>());
  return fw().handles.back().get();
}

void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  handle_record *h = find_handle(handle);
  if (h == nullptr) {
    ADD_FAILURE() << "install_protocol on " << hex(address_of(handle)) << ": no such handle";
    return;
  }
  // A GUID appears at most once per handle: installing it again replaces the interface in place.
  for (auto &[g, existing] : h->protocols) {
    if (guid_equal(g, guid)) {
      existing = interface;
      return;
    }
  }
  h->protocols.push_back({guid, interface});
}

EFI_LOADED_IMAGE_PROTOCOL *loaded_image() { return &fw().loaded_image; }

void set_load_options_raw(const void *data, uint32_t size) {
  firmware &f = fw();
  // The firmware keeps its own copy, so data may go away after the call. Replacing it frees the
  // previous buffer, and an old LoadOptions pointer becomes invalid.
  f.load_options = std::make_unique<uint8_t[]>(size);
  // Allows a null data pointer together with size 0.
  if (size != 0) std::memcpy(f.load_options.get(), data, size);
  f.loaded_image.LoadOptions = f.load_options.get();
  f.loaded_image.LoadOptionsSize = size;
}

void set_load_options(const std::u16string &units, bool terminate) {
  std::u16string stored = units;
  if (terminate) stored.push_back(0);
  // The size is in bytes and counts the terminator: two units give 6 bytes when terminated and 4
  // when not.
  set_load_options_raw(stored.data(), static_cast<uint32_t>(stored.size() * sizeof(char16_t)));
}

}  // namespace sim
