#pragma once
#include <objc/message.h>
#include <objc/runtime.h>

// The one place that sends Objective-C messages: every call casts the runtime's message function
// to the exact signature of the method, as the platform's calling convention requires.
namespace package::darwin::objc {

template <typename R = id, typename... A>
R send(id receiver, const char* selector, A... arguments) {
    using Function = R (*)(id, SEL, A...);
    return reinterpret_cast<Function>(objc_msgSend)(receiver, sel_registerName(selector), arguments...);
}

template <typename R = id, typename... A>
R send_class(const char* class_name, const char* selector, A... arguments) {
    return send<R>(reinterpret_cast<id>(objc_getClass(class_name)), selector, arguments...);
}

// An autoreleased NSString of the UTF-8 text (invalid bytes replaced by the caller).
inline id string(const char* text) { return send_class("NSString", "stringWithUTF8String:", text); }

inline void release(id object) {
    if (object) send<void>(object, "release");
}

}  // namespace package::darwin::objc
