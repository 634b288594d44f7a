// ShellWindows over the shell's IShellWindows; each item as IWebBrowser2.
#include "platform/failure.h"
#include "platform/win32/native.h"
#include "platform/win32/ui/native_window.h"

// After native.h, which brings <windows.h> that this header builds on.
#include <exdisp.h>
#include <oleauto.h>

namespace platform::win32ui {

namespace {

// Holds one reference and releases it at destruction. out() is used on an empty holder, so the
// pointer a creation call writes through it is the one released later.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Any failing HRESULT becomes a failure naming the call, such as "Count failed".
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) Fail(std::string(what) + " failed");
}

class Browser final : public ShellWindow {
 public:
  // Takes over the reference QueryInterface gave, and releases it when the Browser goes.
  explicit Browser(IWebBrowser2* b) : browser_(b) {}
  bool Busy() override {
    VARIANT_BOOL busy = VARIANT_FALSE;
    Check(browser_->get_Busy(&busy), "Busy");
    return busy != VARIANT_FALSE;
  }
  std::string LocationURL() override {
    BSTR url = nullptr;
    Check(browser_->get_LocationURL(&url), "LocationURL");
    // A null string gives an empty result; the length comes from SysStringLen, not from a
    // terminator.
    std::string out = url ? win32native::Narrow(std::wstring_view(url, ::SysStringLen(url))) : std::string();
    ::SysFreeString(url);
    return out;
  }

 private:
  Com<IWebBrowser2> browser_;
};

class Shell final : public ShellWindows {
 public:
  Shell() {
    // The UI thread is single-threaded; S_FALSE means it already was.
    (void)::CoInitialize(nullptr);
    Check(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                             reinterpret_cast<void**>(windows_.out())),
          "ShellWindows");
  }
  std::int32_t Count() override {
    long n = 0;
    Check(windows_->get_Count(&n), "Count");
    return static_cast<std::int32_t>(n);
  }
  // Asks for each index from 0 to Count() - 1 as a VT_I4 variant. A null item is skipped, and any
  // item without IWebBrowser2 fails.
  std::vector<std::shared_ptr<ShellWindow>> Items() override {
    std::vector<std::shared_ptr<ShellWindow>> out;
    const std::int32_t n = Count();
    for (std::int32_t i = 0; i < n; ++i) {
      VARIANT index;
      ::VariantInit(&index);
      index.vt = VT_I4;
      index.lVal = i;
      Com<IDispatch> item;
      Check(windows_->Item(index, item.out()), "Item");
      if (!item.get()) continue;  // a window that closed meanwhile
      IWebBrowser2* browser = nullptr;
      Check(item->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), "IWebBrowser2");
      out.push_back(std::make_shared<Browser>(browser));
    }
    return out;
  }

 private:
  Com<IShellWindows> windows_;
};

}  // namespace

std::unique_ptr<ShellWindows> CreateNativeShellWindows() { return std::make_unique<Shell>(); }

}  // namespace platform::win32ui
