// Process entry of VornController.
int main() { return 0; }
