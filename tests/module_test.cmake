# The export check reads the shared library itself.
add_dependencies(module_test ZrParProcS)
