// Placeholder until the Qt runtime lands.
int main() { return 1; }
