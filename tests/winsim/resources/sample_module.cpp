// A library image the module tests place on the simulated disk and load.
extern "C" __attribute__((visibility("default"))) int SampleAnswer(int x) {
    return 2 * x + 1;
}
