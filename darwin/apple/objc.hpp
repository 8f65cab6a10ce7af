#pragma once
#include <objc/message.h>
#include <objc/runtime.h>

// The one place that sends Objective-C messages. Every call casts the method's implementation to
// its exact signature, as the calling convention requires: Apple's runtime through its message
// function, the GNU runtime (GNUstep, where this layer is also built and run) by looking the
// implementation up first.
namespace package::darwin::objc {

template <typename R = id, typename... A>
R send(id receiver, const char* selector, A... arguments) {
    SEL name = sel_registerName(selector);
#ifdef VESK_GNU_OBJC_RUNTIME
    auto implementation = reinterpret_cast<void (*)()>(objc_msg_lookup(receiver, name));
#else
    auto implementation = reinterpret_cast<void (*)()>(objc_msgSend);
#endif
    return reinterpret_cast<R (*)(id, SEL, A...)>(implementation)(receiver, name, arguments...);
}

inline id class_named(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

template <typename R = id, typename... A>
R send_class(const char* class_name, const char* selector, A... arguments) {
    return send<R>(class_named(class_name), selector, arguments...);
}

// Whether the receiver (an object, or a class for its class methods) has the method: a class that
// is missing (nil) has none.
inline bool responds(id receiver, const char* selector) {
    return receiver && class_respondsToSelector(object_getClass(receiver), sel_registerName(selector));
}

// An autoreleased NSString of the UTF-8 text.
inline id string(const char* text) { return send_class("NSString", "stringWithUTF8String:", text); }

inline void release(id object) {
    if (object) send<void>(object, "release");
}

// Drains what the calls of one scope autoreleased.
class Pool {
public:
    Pool() : pool_(send(send_class("NSAutoreleasePool", "alloc"), "init")) {}
    ~Pool() { send<void>(pool_, "drain"); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    id pool_;
};

// NSRect and CGRect as the methods take them by value.
struct Rectangle {
    double x, y, width, height;
};

}  // namespace package::darwin::objc
