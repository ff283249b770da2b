/*
 * Records device-file traffic in memory. The function from FakeOpener::Opener creates a FakeDevice
 * for each accepted open and wraps it in a fakeFile, which appends the writes and ioctls it
 * accepts to the device's list. FakeOpener and the file share ownership of the device, so a test
 * can still read it after the file is closed. One mutex guards the opener's list and refusals, and
 * each device has another for its operations.
 */
#include "server/internal/input/uinput/fake_devfile.h"

namespace kavrin::input::uinput {

namespace {

class fakeFile final : public DeviceFile {
 public:
  explicit fakeFile(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
  ~fakeFile() override { d_->closed = true; }

  base::Result<void> Write(base::ByteView record) override {
    if (d_->failWrites) return base::Fail(*d_->failWrites);
    std::lock_guard lock(d_->mu);
    d_->ops.push_back({DeviceOp::kWrite, 0, 0, base::Bytes(record.begin(), record.end())});
    return base::Ok();
  }

  base::Result<void> Ioctl(unsigned long request, base::ByteView arg) override {
    // An unset failIoctl equals no request, so nothing is refused by default. A refused ioctl is
    // not recorded.
    if (d_->failIoctl == request) return base::Fail("fake ioctl refused");
    std::lock_guard lock(d_->mu);
    d_->ops.push_back({DeviceOp::kIoctl, request, 0, base::Bytes(arg.begin(), arg.end())});
    return base::Ok();
  }

  base::Result<void> IoctlValue(unsigned long request, unsigned long value) override {
    if (d_->failIoctl == request) return base::Fail("fake ioctl refused");
    std::lock_guard lock(d_->mu);
    d_->ops.push_back({DeviceOp::kIoctlValue, request, value, {}});
    return base::Ok();
  }

 private:
  std::shared_ptr<FakeDevice> d_;
};

}  // namespace

std::vector<DeviceOp> FakeDevice::Ops() const {
  std::lock_guard lock(mu);
  return ops;
}

void FakeDevice::ClearOps() {
  std::lock_guard lock(mu);
  ops.clear();
}

std::vector<Event> FakeDevice::Events() const {
  std::vector<Event> out;
  // Ops returns a copy, so the lock is already released while the records are decoded.
  for (const DeviceOp& op : Ops()) {
    if (op.kind != DeviceOp::kWrite) continue;
    auto evs = DecodeEvents(op.bytes);
    out.insert(out.end(), evs.begin(), evs.end());
  }
  return out;
}

std::vector<base::Bytes> FakeDevice::Writes() const {
  std::vector<base::Bytes> out;
  for (const DeviceOp& op : Ops()) {
    if (op.kind == DeviceOp::kWrite) out.push_back(op.bytes);
  }
  return out;
}

// The returned function holds a pointer to this FakeOpener, which must outlive it.
DeviceOpener FakeOpener::Opener() {
  return [this](const std::string& path) -> base::Result<std::unique_ptr<DeviceFile>> {
    std::lock_guard lock(mu_);
    // A refused open leaves no device behind, so Opened and Last do not show it.
    if (auto it = refused_.find(path); it != refused_.end()) return base::Fail(it->second);
    auto d = std::make_shared<FakeDevice>();
    d->path = path;
    devices_.push_back(d);
    return std::unique_ptr<DeviceFile>(std::make_unique<fakeFile>(d));
  };
}

void FakeOpener::Refuse(const std::string& path, base::Error err) {
  std::lock_guard lock(mu_);
  refused_.insert_or_assign(path, std::move(err));
}

void FakeOpener::Allow(const std::string& path) {
  std::lock_guard lock(mu_);
  refused_.erase(path);
}

std::vector<std::shared_ptr<FakeDevice>> FakeOpener::Opened(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<FakeDevice>> out;
  for (const auto& d : devices_) {
    if (d->path == path) out.push_back(d);
  }
  return out;
}

std::shared_ptr<FakeDevice> FakeOpener::Last(const std::string& path) const {
  // Opened takes mu_ itself; locking it here as well would deadlock, as std::mutex is not
  // recursive.
  auto all = Opened(path);
  return all.empty() ? nullptr : all.back();
}

}  // namespace kavrin::input::uinput
