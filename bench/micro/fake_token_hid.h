// bench_micro's in-memory hidapi (fake_token_hid.cpp).
#pragma once

namespace benchmicro {

// How many tokens hid_enumerate lists (default 1).
void setFakeDeviceCount(int count);

}  // namespace benchmicro
