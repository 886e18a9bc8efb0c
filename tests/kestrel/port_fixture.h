// Tests of Kestrel's ports: the bus opened by a control program, which plugs ports in and out
// with DeviceIoControl, and Plug and Play enumerating them. TestFunc.sys serves the ports as
// their function driver, so that they start and programs can open them.
#pragma once

#include "bus_fixture.h"

#include <kernel/contract/iomgr.h>
#include <kernel/contract/pnp.h>
#include <port_interface.h>
#include <kestrel_control.h>
#include <test_bus_control.h>
#include <wide.h>

namespace kestreltest {

inline const std::filesystem::path kTestFunctionImage = TEST_FUNCTION_IMAGE;
inline const std::u16string kCompatibleId =
    u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\CompatiblePlover";

class PortTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        machine->InstallDriverImage(u"TestFunc.sys", kTestFunctionImage);
        machine->BindDriver(kPloverId, u"TestFunc");
        StartBus(BusProbes());
    }
    // KestrelProbe instances on the bus's stack.
    virtual unsigned BusProbes() const { return NoProbe; }

    // A bus control request; the Win32 error it ended with (0 for success).
    DWORD Ask(DWORD code, const void *input, DWORD inputSize, void *output = nullptr,
              DWORD outputSize = 0, DWORD *bytes = nullptr) {
        return Control(busHandle, code, input, inputSize, output, outputSize, bytes)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    DWORD Plug(ULONG serial, const std::vector<std::u16string> &ids = {kPloverId}) {
        std::vector<BYTE> input = PlugInInput(serial, ids);
        return Ask(IOCTL_BUS_PLUGIN_PORT, input.data(), static_cast<DWORD>(input.size()));
    }
    DWORD Select(DWORD code, ULONG serial) {
        PortSelectRequest request{sizeof(PortSelectRequest), serial, {0, 0}};
        return Ask(code, &request, sizeof(request));
    }
    DWORD Unplug(ULONG serial) { return Select(IOCTL_BUS_UNPLUG_PORT, serial); }
    DWORD Eject(ULONG serial) { return Select(IOCTL_BUS_EJECT_PORT, serial); }
    ULONG Count() {
        ULONG count = 0xFFFF;
        EXPECT_EQ(Ask(IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count, sizeof(count)),
                  DWORD(ERROR_SUCCESS));
        return count;
    }

    // The bus's children as Plug and Play lists them.
    std::vector<winsim::DeviceNodeInfo> Ports() {
        std::vector<winsim::DeviceNodeInfo> ports;
        for (winsim::DeviceNodeInfo &node : machine->Devices())
            if (node.Parent == bus)
                ports.push_back(node);
        return ports;
    }
    std::optional<winsim::DeviceNodeInfo> PortWithInstance(const std::u16string &instance) {
        for (winsim::DeviceNodeInfo &node : Ports())
            if (node.InstanceId.ends_with(u"&" + instance))
                return node;
        return std::nullopt;
    }

    // The port device (PDO) Plug and Play knows under this instance ID.
    PDEVICE_OBJECT PortDevice(const std::u16string &instance) {
        std::optional<winsim::DeviceNodeInfo> node = PortWithInstance(instance);
        if (!node)
            return nullptr;
        winsim::pnp::DeviceNode *found = winsim::pnp::NodeOfInstance(node->InstanceId);
        return found ? found->Pdo : nullptr;
    }
};

// Holds Plug and Play's worker, so that requests made meanwhile reach ports it has not been
// told about yet.
class PnpHold {
public:
    PnpHold() {
        auto released = std::make_shared<std::shared_future<void>>(released_.get_future());
        winsim::pnp::Queue([released] { released->wait(); });
    }
    ~PnpHold() { Release(); }
    void Release() {
        if (!done_) {
            done_ = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

// Sends a request built to signal `done` and fill `result` to the top of a stack, waits for it
// and lets go of the reference on `top`.
inline NTSTATUS CallAndWait(PDEVICE_OBJECT top, PIRP irp, KEVENT *done,
                            const IO_STATUS_BLOCK *result, ULONG_PTR *information) {
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
        status = result->Status;
    }
    if (information)
        *information = result->Information;
    ObDereferenceObject(top);
    return status;
}

// Sends a Plug and Play request to the top of a device's stack, as a driver above would, and
// waits for it; the request starts as every Plug and Play request does.
inline NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor,
                        const std::function<void(PIO_STACK_LOCATION)> &fill,
                        ULONG_PTR *information = nullptr) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &result);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    fill(next);
    return CallAndWait(top, irp, &done, &result, information);
}

} // namespace kestreltest
