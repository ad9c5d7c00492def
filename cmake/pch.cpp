// The one source of the precompiled-header donors (cmake/TorvexPch.cmake,
// cmake/TorvexTesting.cmake), whose headers other targets reuse.
