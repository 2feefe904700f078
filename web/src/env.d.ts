/** The application's version, from package.json (kept equal to the CMake project version). */
declare const __ZEMTI_VERSION__: string;
