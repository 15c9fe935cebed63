import { configure } from "@testing-library/react";

// The suite runs beside the whole C++ test run, where one render can take
// seconds: waiting for the page is a guard against hangs, not a speed check.
configure({ asyncUtilTimeout: 15000 });
