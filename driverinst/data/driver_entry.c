/* The entry point of a driver file that carries nothing but its version resource. */
int __stdcall DriverEntry(void* driverObject, void* registryPath) {
    (void)driverObject;
    (void)registryPath;
    return 0;
}
