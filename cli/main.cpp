#include <cstdio>

int main()
{
    std::puts("用法：velko-cli <命令> [选项]");
    return 0;
}
