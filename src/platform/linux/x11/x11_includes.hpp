#pragma once
// The Xlib headers every X11 adapter uses, with Xlib's `Status` macro removed
// afterwards so that it does not clash with zemti::Status.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
