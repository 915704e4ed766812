// The simulated text consoles, events and timers, and Stall.
#include "tests/uefi/sim/firmware_internal.h"

namespace sim {
namespace detail {
namespace {

// Stands in for the firmware's console, event and timer services without real input or real
// waiting. Each service opens a service_call with its arguments, returns early if the call was
// intercepted, and otherwise acts on the shared state from fw(): printed text, queued keys and
// live events. Events are owned by a table keyed by their own address, which serves as the handle.
// The functions at the end let tests queue keys and read back what was printed.
constexpr uint32_t EVT_NOTIFY_WAIT = 0x100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x200;

EFI_STATUS con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended) {
  service_call c("ConOut.Reset", {address_of(self), extended}, service_kind::console);
  if (c.intercepted()) return c.status();
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string) {
  service_call c("OutputString", {address_of(self), address_of(string)}, service_kind::console);
  // Attached before the interception check, so the text is handed over even for a call that is
  // made to fail.
  c.text(string);
  if (c.intercepted()) return c.status();
  if (string == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  firmware &f = fw();
  // Takes the text from this call's own log entry, so no other service may be logged in between.
  // Intercepted and null output never gets here and so is not on the console.
  f.console.push_back(f.log.back().text);
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended) {
  service_call c("ConIn.Reset", {address_of(self), extended}, service_kind::console);
  if (c.intercepted()) return c.status();
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  service_call c("ReadKeyStroke", {address_of(self), address_of(key)}, service_kind::console);
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (key == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  // An empty queue answers at once; waiting is left to WaitForEvent.
  if (f.keys.empty()) return c.finish(EFI_NOT_READY);
  *key = f.keys.front();
  f.keys.pop_front();
  return c.finish(EFI_SUCCESS);
}

// Gives null for a handle that was never created or is already closed. The table keeps ownership,
// so the pointer is good only until the event is erased.
event *find_event(EFI_EVENT handle) {
  auto it = fw().events.find(handle);
  return it == fw().events.end() ? nullptr : it->second.get();
}

// The handle is the address of the heap object, which stays put when the owning pointer moves into
// the table.
EFI_EVENT add_event(event e) {
  auto owned = std::make_unique<event>(std::move(e));
  EFI_EVENT handle = owned.get();
  fw().events[handle] = std::move(owned);
  return handle;
}

EFI_STATUS create_event(uint32_t type, UINTN notify_tpl, EFI_EVENT_NOTIFY notify, void *context,
                        EFI_EVENT *event_out) {
  service_call c("CreateEvent", {type, notify_tpl, reinterpret_cast<uintptr_t>(notify),
                                 address_of(context), address_of(event_out)});
  if (c.intercepted()) return c.status();
  if (event_out == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  // Only type 0 and a bare EVT_TIMER pass. The notify function, its level and its context are
  // logged but never used, so a test that needs a callback fails loudly here.
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 || (type & ~EVT_TIMER) != 0) {
    ADD_FAILURE() << "CreateEvent of type " << hex(type)
                  << ": the simulated firmware has timers and plain events only";
    return c.finish(EFI_UNSUPPORTED);
  }
  *event_out = add_event({type, false, false, TimerCancel, 0, c.origin()});
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS set_timer(EFI_EVENT handle, uint32_t type, efi_uint64 trigger_time) {
  service_call c("SetTimer", {address_of(handle), type, trigger_time});
  if (c.intercepted()) return c.status();
  event *e = find_event(handle);
  // Plain events, including the key event, cannot be armed.
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  // Setting a timer again replaces its earlier setting, and TimerCancel disarms it.
  e->armed = type != TimerCancel;
  e->timer_type = type;
  e->trigger_time = trigger_time;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  service_call c("WaitForEvent", {count, address_of(events), address_of(index)});
  // Logs the handles themselves as well as the array's address, and does so before the null check
  // below, hence the guard.
  for (UINTN i = 0; events != nullptr && i < count; i++) c.input(address_of(events[i]));
  if (c.intercepted()) return c.status();
  if (count == 0 || events == nullptr || index == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  firmware &f = fw();
  // Time passes at once: a queued key is there now, else the earliest timer fires.
  int timer = -1;
  for (UINTN i = 0; i < count; i++) {
    const event *e = find_event(events[i]);
    if (e == nullptr) {
      *index = i;
      return c.finish(EFI_INVALID_PARAMETER);
    }
    // A queued key wins over timers, even ones earlier in the array. The key stays queued for
    // ReadKeyStroke to take.
    if (e->wait_for_key && !f.keys.empty()) {
      *index = i;
      return c.finish(EFI_SUCCESS);
    }
    // The strict comparison gives a tie to the lower index: trigger times 500, 300 and 300 pick
    // index 1.
    if (e->armed && (timer < 0 || e->trigger_time < find_event(events[timer])->trigger_time)) {
      timer = static_cast<int>(i);
    }
  }
  // Fails the test instead of hanging it.
  if (timer < 0) {
    ADD_FAILURE() << "WaitForEvent would wait forever: no key queued and no timer set";
    return c.finish(EFI_UNSUPPORTED);
  }
  event *fired = find_event(events[timer]);
  // A relative timer fires once, while a periodic one stays armed. No clock advances, so other
  // timers keep their full trigger time.
  if (fired->timer_type == TimerRelative) fired->armed = false;
  *index = static_cast<UINTN>(timer);
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS close_event(EFI_EVENT handle) {
  service_call c("CloseEvent", {address_of(handle)});
  if (c.intercepted()) return c.status();
  const event *e = find_event(handle);
  // Closing twice, or closing the key event, fails the test as well as returning an error.
  if (e == nullptr || e->wait_for_key) {
    ADD_FAILURE() << "CloseEvent(" << hex(address_of(handle)) << "): "
                  << (e == nullptr ? "no such event (never created, or closed already)"
                                   : "ConIn's WaitForKey belongs to the firmware");
    return c.finish(EFI_INVALID_PARAMETER);
  }
  fw().events.erase(handle);
  return c.finish(EFI_SUCCESS);
}

// Returns at once; the requested time is only logged.
EFI_STATUS stall(UINTN microseconds) {
  service_call c("Stall", {microseconds});
  if (c.intercepted()) return c.status();
  return c.finish(EFI_SUCCESS);
}

// The lead byte tells the length and each further byte carries six bits: 0xE9 becomes C3 A9, and
// 0x20AC becomes E2 82 AC. Surrogates are not checked here; console_text() resolves them first.
void append_utf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

void install_console_services(EFI_BOOT_SERVICES &bs) {
  firmware &f = fw();
  bs.CreateEvent = create_event;
  bs.SetTimer = set_timer;
  bs.WaitForEvent = wait_for_event;
  bs.CloseEvent = close_event;
  bs.Stall = stall;
  f.con_out.Reset = con_out_reset;
  f.con_out.OutputString = output_string;
  f.con_in.Reset = con_in_reset;
  f.con_in.ReadKeyStroke = read_key_stroke;
  // The key event goes into the same table as created ones, so WaitForEvent finds it by handle
  // like the others.
  f.wait_for_key = add_event({0, true, false, TimerCancel, 0, "firmware"});
  f.con_in.WaitForKey = f.wait_for_key;
}

void check_event_ledger() {
  for (const auto &[handle, e] : fw().events) {
    // This event cannot be closed by callers, so it is no leak.
    if (e->wait_for_key) continue;
    ADD_FAILURE() << "ledger: event " << hex(address_of(handle)) << " from " << e->origin
                  << " never closed";
  }
}

}  // namespace detail

using namespace detail;

std::string console_text() {
  std::u16string units;
  // All output is joined before decoding, so a surrogate pair split over two OutputString calls
  // still becomes one character.
  for (const std::u16string &part : fw().console) units += part;
  std::string text;
  for (size_t i = 0; i < units.size(); i++) {
    const uint32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // index then skips the second half.
      append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      // A surrogate without its partner becomes the replacement character, keeping the result
      // valid UTF-8.
      append_utf8(text, 0xFFFD);
    } else {
      append_utf8(text, unit);
    }
  }
  return text;
}

// One element per accepted OutputString call, undecoded. The reference is to the live list, so
// later output or clear_console() changes what it shows.
const std::vector<std::u16string> &console_units() { return fw().console; }

void clear_console() { fw().console.clear(); }

// Keys are read in the order they were queued.
void queue_key(EFI_INPUT_KEY key) { fw().keys.push_back(key); }

}  // namespace sim
