// The floor of any run: a static program that does nothing.
int main() { return 0; }
