// A small executable for the update tests to sign, tamper with and install.
int main() { return 0; }
