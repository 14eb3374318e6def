// ThreadSanitizer builds of the window tests only (cmake/sanitizers.cmake adds it). A worker hands results to a window with
// QMetaObject::invokeMethod: Qt queues the call under its own lock and the window's thread runs
// it later. Debian's Qt is not instrumented, so ThreadSanitizer never sees that lock and reports
// the call's captured values as races whenever the window thread does not happen to sleep in
// the event loop first. This file stands in for Qt's entry point of those calls in the test
// executables and wraps each call, so the hand-over is announced exactly where Qt orders it:
// released when posted, acquired when run or dropped. Accesses outside the call stay checked.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>

#include <QObject>

namespace {

class HandedOver : public QtPrivate::QSlotObjectBase {
 public:
  explicit HandedOver(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

 private:
  static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
    auto* that = static_cast<HandedOver*>(self);
    switch (which) {
      case Call:
        __tsan_acquire(that);
        that->inner_->call(receiver, args);
        break;
      case Destroy:
        __tsan_acquire(that);
        that->inner_->destroyIfLastRef();
        delete that;
        break;
      default:
        if (ret != nullptr) *ret = false;
        break;
    }
  }

  QtPrivate::QSlotObjectBase* inner_;
};

using InvokeImpl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);

InvokeImpl qt_invoke_impl() {
  static const auto real = reinterpret_cast<InvokeImpl>(
      dlsym(RTLD_NEXT, "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv"));
  if (real == nullptr) std::abort();
  return real;
}

}  // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
  auto* wrapped = new HandedOver(slot);
  __tsan_release(wrapped);
  return qt_invoke_impl()(object, wrapped, type, ret);
}
