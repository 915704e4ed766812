// Included before every source of the stub (see uefi/CMakeLists.txt): every
// symbol declared after it is hidden, so that the stub reaches the globals of
// its other files relative to its own code. Through a GOT entry it would read
// a link-time address: the stub runs before the GOT is fixed up.
#pragma GCC visibility push(hidden)
