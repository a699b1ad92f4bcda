// The owner of the precompiled GoogleTest header that every test executable
// reuses (ZARNIK_TEST_PCH in ZarnikBuild.cmake); it runs no test.
