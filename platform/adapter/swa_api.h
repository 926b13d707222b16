// What the adapter model shows outside libqfab.so.1. The socket library and the tests reach the
// model through the classes and functions marked here; everything else is internal to the
// library, so that its calls bind directly (and inline) instead of going through the PLT.
#pragma once

#define KSWA_API __attribute__((visibility("default")))
